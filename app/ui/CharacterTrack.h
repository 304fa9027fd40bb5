#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickItem>

namespace mistvane::ui {

// The invisible mouse area over a character slider's groove. Its width is the travel plus
// twice the knob's radius and its height twice the radius, so the knob's centre runs from
// height / 2 to width − height / 2. A press on the knob keeps the pointer's distance to the
// knob's centre for the whole press; a press beside it makes the knob jump to the pointer.
class CharacterTrack : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double value MEMBER value_ NOTIFY valueChanged)
    Q_PROPERTY(double from MEMBER from_ NOTIFY rangeChanged)
    Q_PROPERTY(double to MEMBER to_ NOTIFY rangeChanged)

  public:
    explicit CharacterTrack(QQuickItem* parent = nullptr);

  signals:
    void valueChanged();
    void rangeChanged();
    // A new value for the binding; the slider writes it through.
    void moved(double value);
    // True when a press starts a drag, false after the final write at its release.
    void editing(bool active);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;

  private:
    void drag(double px);

    double value_ = 0;
    double from_ = 0;
    double to_ = 1;
    double offset_ = 0;
    bool pressed_ = false;
};

}  // namespace mistvane::ui
