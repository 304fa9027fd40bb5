#include "app/launcher/Delegate.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "app/channel/Arguments.h"

namespace mistvane {

namespace {

constexpr std::string_view kIdle = "待機中";
constexpr std::string_view kChecking = "カメラを確認中";
constexpr std::string_view kCannotStart = "映像処理を開始できません";
// A last status holding one of these names a lasting error: wait before a new start.
constexpr std::array<std::string_view, 3> kLastingErrors = {"許可", "できません", "見つかりません"};
constexpr auto kRetryDelay = std::chrono::seconds(10);

}  // namespace

Delegate::Delegate(std::vector<std::string> arguments, std::string executable, QObject* parent)
    : QObject(parent),
      arguments_(std::move(arguments)),
      executable_(std::move(executable)),
      status_(kIdle) {}

Delegate::~Delegate() = default;

void Delegate::start() {
    channel::ChildProcess::ignoreBrokenPipe();
    launch(channel::hasArgument(arguments_, channel::kPreviewFlag));
}

void Delegate::launch(bool preview) {
    if (quitting_) {
        return;
    }
    if (child_) {
        if (preview && !(child_->running() && child_->sendPreview())) {
            pendingPreview_ = true;
        }
        return;
    }
    const auto id = ++lastChild_;
    channel::ChildEvents events{
        [this](channel::ChildId child, std::string line) {
            QMetaObject::invokeMethod(
                this, [this, child, line = std::move(line)] { handleLine(child, line); },
                Qt::QueuedConnection);
        },
        [this](channel::ChildId child, int status) {
            QMetaObject::invokeMethod(
                this, [this, child, status] { handleExit(child, status); }, Qt::QueuedConnection);
        },
    };
    const bool sample = channel::hasArgument(arguments_, channel::kSampleCameraFlag);
    child_ = channel::ChildProcess::spawn(executable_, channel::videoArguments(preview, sample), id,
                                          std::move(events));
    if (child_) {
        status_ = kChecking;
    } else {
        status_ = kCannotStart;
        retryAfter_ = std::chrono::steady_clock::now() + kRetryDelay;
    }
}

void Delegate::willTerminate() {
    quitting_ = true;
    if (child_) {
        child_->closeCommands();
    }
}

void Delegate::handleLine(channel::ChildId child, const std::string& line) {
    if (!child_ || child_->id() != child || line.empty()) {
        return;  // an earlier child's line
    }
    if (line == "quit") {
        QCoreApplication::quit();
        return;
    }
    active_ = line.starts_with('1');
    status_ = line.substr(1);
}

void Delegate::handleExit(channel::ChildId child, int status) {
    if (!child_ || child_->id() != child) {
        return;
    }
    child_.reset();
    active_ = false;
    const auto now = std::chrono::steady_clock::now();
    if (status != 0) {
        status_ = kCannotStart;
        retryAfter_ = now + kRetryDelay;
    } else if (std::ranges::any_of(kLastingErrors, [this](std::string_view error) {
                   return status_.find(error) != std::string::npos;
               })) {
        retryAfter_ = now + kRetryDelay;
    } else {
        status_ = kIdle;
    }
    if (pendingPreview_) {
        pendingPreview_ = false;
        launch(true);
    }
}

}  // namespace mistvane
