/*
 * Labels and statuses pass through the shared std::string functions and are converted back, while
 * motion rates and percentages are worked out here.
 */
#include "app/ui/UiTexts.h"

#include <algorithm>
#include <cmath>

#include "app/settings/Layout.h"
#include "app/settings/Mood.h"
#include "app/settings/Texts.h"

namespace mistvane::ui {

namespace {
QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}
}  // namespace

QString UiTexts::tr(const QString& japanese, const QString& english) const {
    return fromStd(mistvane::tr(japanese.toStdString(), english.toStdString()));
}

QString UiTexts::motionLabel(double fps) const {
    return fromStd(mistvane::motionLabel(fps));
}

double UiTexts::motionRate(double step) const {
    const double last = static_cast<double>(Layout::rates.size() - 1);
    // The fraction is cut, so 2.9 gives index 2, and -1 gives 0. NaN and both infinities give the
    // last rate.
    const double index = std::isfinite(step) ? std::clamp(std::trunc(step), 0.0, last) : last;
    return Layout::rates[static_cast<std::size_t>(index)];
}

QString UiTexts::displayStatus(const QString& status) const {
    return fromStd(mistvane::displayStatus(status.toStdString()));
}

QString UiTexts::percent(double value) const {
    // Looked up once, so a later locale change has no effect.
    static const QString separator = fromStd(localeDecimalSeparator());
    return percentText(value, separator);
}

QString percentText(double value, const QString& decimalSeparator) {
    if (!std::isfinite(value)) {
        return QString::number(value) + QLatin1Char('%');
    }
    // Rounding to tenths first lets 79.96 become 800 tenths and print as "80%", not "80.0%".
    const double tenths = std::round(value * 10);
    QString text = QString::number(tenths / 10, 'f', std::fmod(tenths, 10) == 0 ? 0 : 1);
    // A value such as -0.04 rounds to negative zero, which would keep its sign.
    if (text == QLatin1String("-0")) {
        text = QStringLiteral("0");
    }
    text.replace(QLatin1Char('.'), decimalSeparator);
    return text + QLatin1Char('%');
}

}  // namespace mistvane::ui
