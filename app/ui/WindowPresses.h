#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickWindow>

namespace mistvane::ui {

// Tells about every mouse press in a window, before its items see it; the details panel
// closes on a press anywhere in the main window even where no window manager moves the focus.
class WindowPresses : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

  public:
    using QObject::QObject;

    QQuickWindow* window() const { return window_; }
    void setWindow(QQuickWindow* window);

  signals:
    void windowChanged();
    // At `position` in the window's scene.
    void pressed(QPointF position);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QQuickWindow> window_;
};

}  // namespace mistvane::ui
