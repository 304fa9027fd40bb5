/*
 * Translates moods to names and back, with the names written down in moodName alone.
 */
#include "app/video/LayoutValue.h"

namespace mistvane {

QString LayoutValue::moodName(std::optional<Mood> mood) {
    if (!mood) {
        return {};
    }
    switch (*mood) {
        case Mood::normal:
            return QStringLiteral("normal");
        case Mood::small:
            return QStringLiteral("small");
        case Mood::cool:
            return QStringLiteral("cool");
        case Mood::quiet:
            return QStringLiteral("quiet");
    }
    return {};
}

std::optional<Mood> LayoutValue::moodNamed(const QString& name) {
    // The search compares against moodName's own results, so both directions agree. Case matters,
    // and an unknown name gives no mood.
    for (Mood m : kAllMoods) {
        if (moodName(m) == name) {
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace mistvane
