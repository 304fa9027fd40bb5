#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace mistvane::ui {

// The shared texts for the views: every user-visible text goes through `tr`, Japanese first.
class UiTexts : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Texts)
    QML_SINGLETON

  public:
    using QObject::QObject;

    Q_INVOKABLE QString tr(const QString& japanese, const QString& english) const;
    Q_INVOKABLE QString motionLabel(double fps) const;
    // Frames per second of a motion step (truncated to a whole step, kept within the steps).
    Q_INVOKABLE double motionRate(double step) const;
    Q_INVOKABLE QString displayStatus(const QString& status) const;
    // A value with at most one fraction digit in the user's locale, then "%".
    Q_INVOKABLE QString percent(double value) const;
};

// The percentage text with the given decimal separator ("62.4%", "80%").
QString percentText(double value, const QString& decimalSeparator);

}  // namespace mistvane::ui
