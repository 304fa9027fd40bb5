#include "app/video/VideoDelegate.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

#include "app/channel/Arguments.h"

namespace mistvane {

VideoDelegate::VideoDelegate(std::vector<std::string> arguments, int channelFd, int commandFd,
                             QObject* parent)
    : QObject(parent),
      arguments_(std::move(arguments)),
      writer_(channelFd),
      commandFd_(commandFd) {}

VideoDelegate::~VideoDelegate() = default;

void VideoDelegate::start() {
    changed("待機中", false);
    if (channel::hasArgument(arguments_, channel::kPreviewFlag)) {
        show();
    }
    commands_ = std::make_unique<channel::CommandReader>(commandFd_, [this](channel::Command c) {
        if (c == channel::Command::preview) {
            QMetaObject::invokeMethod(
                this, [this] { show(); }, Qt::QueuedConnection);
        } else {
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
        }
    });
}

void VideoDelegate::show() {
    showing_ = true;
}

void VideoDelegate::willTerminate() {}

void VideoDelegate::changed(const std::string& status, bool active) {
    writer_.write(status, active);
}

}  // namespace mistvane
