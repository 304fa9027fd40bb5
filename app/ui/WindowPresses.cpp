/*
 * An event filter follows the window property and turns that window's mouse presses into a signal.
 */
#include "app/ui/WindowPresses.h"

#include <QEvent>
#include <QMouseEvent>

namespace mistvane::ui {

void WindowPresses::setWindow(QQuickWindow* window) {
    if (window_ == window) {
        return;
    }
    if (window_) {
        window_->removeEventFilter(this);
    }
    window_ = window;
    if (window_) {
        window_->installEventFilter(this);
    }
    emit windowChanged();
}

bool WindowPresses::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::MouseButtonPress) {
        emit pressed(static_cast<QMouseEvent*>(event)->scenePosition());
    }
    // False passes the event on, so the window's items still get the press.
    return false;
}

}  // namespace mistvane::ui
