/*
 * Turns mouse presses and moves along a slider's groove into values. A press records where on the
 * knob the pointer took hold, and drag maps later positions into the range from from_ to to_.
 * Nothing here writes value_: the result only leaves through moved.
 */
#include "app/ui/CharacterTrack.h"

#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace mistvane::ui {

CharacterTrack::CharacterTrack(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton);
}

void CharacterTrack::mousePressEvent(QMouseEvent* event) {
    const double px = event->position().x();
    const double span = to_ - from_;
    const double k = (span != 0 ? (value_ - from_) / span : 0) * std::max(width() - height(), 1.0);
    const double d = px - height() / 2 - k;
    // With width 120, height 20 and value 0.5 in 0 to 1, the knob's centre is at 60. A press at 66
    // keeps offset 6, so a move to 76 gives (76 − 10 − 6) / 100 = 0.6.
    offset_ = std::abs(d) <= height() / 2 ? d : 0;
    pressed_ = true;
    event->accept();
    emit editing(true);
    if (offset_ == 0) {
        drag(px);
    }
}

void CharacterTrack::mouseMoveEvent(QMouseEvent* event) {
    if (pressed_) {
        drag(event->position().x());
    }
}

void CharacterTrack::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressed_) {
        return;
    }
    drag(event->position().x());
    pressed_ = false;
    emit editing(false);
}

void CharacterTrack::mouseUngrabEvent() {
    // The press was taken away (a popup, the window hidden): the drag ends where it was.
    if (pressed_) {
        pressed_ = false;
        emit editing(false);
    }
}

void CharacterTrack::drag(double px) {
    double f = px - height() / 2 - offset_;
    // Below one pixel of travel f stays undivided, which keeps zero out of the divisor and matches
    // the floor of 1 in mousePressEvent.
    if (width() - height() >= 1) {
        f /= width() - height();
    }
    f = std::clamp(f, 0.0, 1.0);
    emit moved(from_ + (to_ - from_) * f);
}

}  // namespace mistvane::ui
