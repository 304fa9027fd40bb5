#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

class QQuickItem;

namespace mistvane::ui {

// Where the details panel opens, in screen coordinates: centred under the Details button with
// a 4-pixel gap; above the button when the screen has no room below; always inside `screen`
// (the available area of the screen that holds the window) as far as the panel fits in it. An
// empty `screen` (not known) keeps the panel under the button.
QPoint detailsPosition(const QRect& screen, const QRect& button, QSize panel);

// The available area of the screen that holds `window`'s centre (its own screen when none
// does).
QRect screenAreaOf(const QRect& window, const QRect& fallback);

// The placement for the views.
class Placement : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

  public:
    using QObject::QObject;

    // The details panel of size `panel` under `button`, on the screen of the button's window.
    Q_INVOKABLE QPoint details(QQuickItem* button, QSize panel) const;
};

}  // namespace mistvane::ui
