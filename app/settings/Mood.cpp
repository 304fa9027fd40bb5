/*
 * Holds the numbers and names of the four presets and turns them into stored names, titles and
 * one-line hints. Everything is read from the switch in info(), so a title, a hint and the name
 * lookup in either direction cannot disagree about a preset. The short overloads fill in the
 * display language and the locale's separator, then call the explicit ones, which depend only on
 * their arguments.
 */
#include "app/settings/Mood.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <locale>

#include "app/settings/Texts.h"

namespace mistvane {

namespace {

struct MoodInfo {
    std::string_view raw;
    std::string_view english;
    MoodValues values;
};

constexpr MoodInfo info(Mood mood) {
    switch (mood) {
        case Mood::normal:
            return {"まあ ふつうに", "As usual", {0.69, 0.624, 80, 10}};
        case Mood::small:
            return {"ちょこん", "Tucked away", {0.808, 0.576, 70, 30}};
        case Mood::cool:
            return {"すーん", "Low profile", {0.872, 0.384, 50, 40}};
        // Leaves the switch for the return below it, which gives the function a result on every
        // path; a value outside the enum would read as quiet too.
        case Mood::quiet:
            break;
    }
    return {"うすもやん", "Barely there", {0.915, 0.24, 0, 75}};
}

// At most one fraction digit, none when it would be zero.
std::string formatOneDigit(double value, std::string_view separator) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    std::string text(buffer);
    // A size of 0.24 prints as "24.0" and becomes "24", while 0.624 prints as "62.4" and keeps its
    // digit.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
        // A tiny negative such as -0.04 prints as "-0.0", so trimming alone would leave a signed
        // zero.
        if (text == "-0") {
            text = "0";
        }
        return text;
    }
    auto dot = text.find('.');
    if (dot != std::string::npos) {
        text.replace(dot, 1, separator);
    }
    return text;
}

}  // namespace

std::string_view rawValue(Mood mood) {
    return info(mood).raw;
}

std::optional<Mood> moodFromRaw(std::string_view raw) {
    for (Mood mood : kAllMoods) {
        if (info(mood).raw == raw) {
            return mood;
        }
    }
    return std::nullopt;
}

MoodValues values(Mood mood) {
    return info(mood).values;
}

std::string title(Mood mood, bool japanese) {
    return std::string(japanese ? info(mood).raw : info(mood).english);
}

std::string title(Mood mood) {
    return title(mood, DisplayLanguage::japanese());
}

std::string hint(Mood mood, bool japanese, std::string_view decimalSeparator) {
    const MoodValues v = values(mood);
    const std::string size = formatOneDigit(v.size * 100, decimalSeparator);
    const std::string saturation = std::to_string(static_cast<long long>(v.saturation));
    // The hint speaks of opacity, the complement of the stored figure: quiet has transparency 75
    // and reads as 25%.
    const std::string opacity = std::to_string(static_cast<long long>(100 - v.transparency));
    if (japanese) {
        const char* place = mood == Mood::normal ? "右下、少し中央寄り" : "右下";
        return std::string(place) + "、サイズ" + size + "%、彩度" + saturation + "%、不透明度" +
               opacity + "%";
    }
    const char* place = mood == Mood::normal ? "Bottom right, closer to center" : "Bottom right";
    return std::string(place) + ", size " + size + "%, saturation " + saturation + "%, opacity " +
           opacity + "%";
}

std::string hint(Mood mood) {
    return hint(mood, DisplayLanguage::japanese(), localeDecimalSeparator());
}

std::string localeDecimalSeparator() {
    static const std::string separator = [] {
        // Constructing a locale from the environment throws when it names one the system lacks;
        // the catch turns that into a plain point. The result is cached, so later changes to the
        // environment have no effect.
        try {
            // The user's environment locale, without touching the process-wide one.
            const std::locale user("");
            const char point = std::use_facet<std::numpunct<char>>(user).decimal_point();
            return std::string(1, point);
        } catch (...) {
            return std::string(".");
        }
    }();
    return separator;
}

}  // namespace mistvane
