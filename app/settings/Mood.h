#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mistvane {

// The four ready-made looks, from an ordinary picture to a barely visible one.
enum class Mood { normal, small, cool, quiet };

inline constexpr std::array<Mood, 4> kAllMoods = {Mood::normal, Mood::small, Mood::cool,
                                                  Mood::quiet};

// A preset in the order x, size, saturation, transparency; y follows from size.
struct MoodValues {
    double x;
    double size;
    double saturation;
    double transparency;
};

// The stored name, written to the settings and also the Japanese title.
std::string_view rawValue(Mood mood);
// Exact match of a stored name; anything else is no mood.
std::optional<Mood> moodFromRaw(std::string_view raw);
MoodValues values(Mood mood);

std::string title(Mood mood, bool japanese);
std::string title(Mood mood);  // in the display language

// One line describing the preset. `decimalSeparator` is the locale's.
std::string hint(Mood mood, bool japanese, std::string_view decimalSeparator);
std::string hint(Mood mood);  // display language and the user's locale

// The user's locale decimal separator (LC_NUMERIC / LC_ALL / LANG), "." when unknown.
std::string localeDecimalSeparator();

}  // namespace mistvane
