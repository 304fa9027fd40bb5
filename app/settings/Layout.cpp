/*
 * Keeps a picture's placement, motion step, transparency and saturation in range while they are
 * edited, and carries them to and from a JSON record in the settings store. The centre (x, y) and
 * the size share one unit scale, so zooming, anchoring and the mood presets all work on the same
 * three numbers. Loading parses the record first and limits the geometry afterwards; percentages
 * and the motion step stay as stored, and their getters limit them on each read.
 */
#include "app/settings/Layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/settings/SettingsStore.h"

namespace mistvane {

namespace {

using Json = nlohmann::json;

// NaN is caught first because std::clamp would hand it back unchanged; infinities end up at 0 or
// 1.
double clampUnit(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    return std::clamp(value, 0.0, 1.0);
}

// Whole numbers stored from a double: halves away from zero.
std::int64_t roundedInt(double value) {
    // The value must be finite and fit 64 bits, or the cast is undefined; the setters limit theirs
    // first.
    return static_cast<std::int64_t>(std::round(value));
}

// A JSON integer that fits 64 bits; an exactly integral float counts too.
std::optional<std::int64_t> asInt64(const Json& value) {
    // The library counts unsigned numbers as integers too, so they are kept out here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 9.2e18 lies just under 2^63, so the cast cannot overflow. 3.0 gives 3, 3.5 gives
        // nothing.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

// A negative width is allowed: x 0.8 with width −0.3 spans 0.5 to 0.8.
double Rect::minX() const {
    return std::min(x, x + width);
}
double Rect::maxX() const {
    return std::max(x, x + width);
}
double Rect::maxY() const {
    return std::max(y, y + height);
}

// An absent or out-of-range step reads as 6, which keeps the table index in fps() within 0 … 6.
double Layout::motion() const {
    if (motionStep && *motionStep >= 0 && *motionStep <= 6) {
        return static_cast<double>(*motionStep);
    }
    return 6;
}

void Layout::setMotion(double value) {
    if (!std::isfinite(value)) {
        return;
    }
    const std::int64_t step = roundedInt(std::clamp(value, 0.0, 6.0));
    // Step 6 is stored as absent, the same state apply() leaves; 5.5 rounds to 6 and so clears the
    // field.
    motionStep = step == 6 ? std::nullopt : std::optional<std::int64_t>(step);
}

double Layout::fps() const {
    return rates[static_cast<std::size_t>(motion())];
}

double Layout::transparency() const {
    if (!transparencyPercent) {
        return 0;
    }
    return static_cast<double>(std::clamp<std::int64_t>(*transparencyPercent, 0, 100));
}

void Layout::setTransparency(double value) {
    // Positive infinity gives 0 here, not 100.
    if (!std::isfinite(value) || value < 0) {
        transparencyPercent = 0;
        return;
    }
    transparencyPercent = roundedInt(std::min(value, 100.0));
}

double Layout::saturation() const {
    if (!saturationPercent) {
        return 100;
    }
    return static_cast<double>(std::clamp<std::int64_t>(*saturationPercent, 0, 200));
}

void Layout::setSaturation(double value) {
    if (!std::isfinite(value)) {
        saturationPercent = 100;
        return;
    }
    if (value < 0) {
        saturationPercent = 0;
        return;
    }
    saturationPercent = roundedInt(std::min(value, 200.0));
}

void Layout::move(double newX, double newY) {
    x = clampUnit(newX);
    y = clampUnit(newY);
}

// Resizes about a fixed point. `anchor` is that point's offset from the centre in units of size,
// so x + anchor.x × size stays the same: x 0.5, size 1, anchor 0.5 zoomed to 0.5 moves x to 0.75,
// and the point stays at 1. Clamping the centre can still shift it.
void Layout::zoom(double newSize, Point anchor) {
    if (!std::isfinite(newSize)) {
        return;
    }
    const double limited = std::max(std::min(newSize, 2.0), 0.12);
    if (limited == size) {
        return;
    }
    // Needs the old size, so `size` is assigned last.
    const double d = size - limited;
    x = clampUnit(x + anchor.x * d);
    y = clampUnit(y + anchor.y * d);
    size = limited;
}

// Picks the point zoom() should hold: the subject's left edge when the picture sits left of the
// middle band, its right edge when right of it, else the picture's centre line; vertically, the
// subject's maxY edge. Size must not be 0.
Point Layout::resizeAnchor(Rect subject) const {
    // Mirroring swaps the edges: a subject from 0.2 to 0.5 shows from 0.5 to 0.8.
    const double left = mirror ? 1 - subject.maxX() : subject.minX();
    const double right = mirror ? 1 - subject.minX() : subject.maxX();
    double reference = 0.5;
    if (x < 0.48) {
        reference = left;
    } else if (x > 0.52) {
        reference = right;
    }
    // The point is held within the unit range: x 0.3, size 1 and left edge 0.1 give −0.1, clamped
    // to 0, so the anchor is −0.3.
    const double px = clampUnit(x + size * (reference - 0.5));
    const double py = clampUnit(y + size * (subject.maxY() - 0.5));
    return {(px - x) / size, (py - y) / size};
}

// Finds the first preset the current values match. Geometry is compared with a tolerance,
// percentages exactly; motion, mirroring and camera do not count.
std::optional<Mood> Layout::mood() const {
    for (Mood m : kAllMoods) {
        const MoodValues v = values(m);
        if (std::abs(size - v.size) < 0.00001 && std::abs(x - v.x) < 0.00001 &&
            std::abs(y - (1 - v.size / 2)) < 0.00001 && saturation() == v.saturation &&
            transparency() == v.transparency) {
            return m;
        }
    }
    return std::nullopt;
}

void Layout::apply(Mood m) {
    const MoodValues v = values(m);
    lastMood = m;
    motionStep.reset();
    size = v.size;
    x = v.x;
    // Follows from the size just set and puts the lower edge at 1: size 0.5 gives y 0.75.
    y = clampUnit(1 - 0.5 * size);
    transparencyPercent = roundedInt(v.transparency);
    saturationPercent = roundedInt(v.saturation);
}

void Layout::restoreMood() {
    if (lastMood) {
        apply(*lastMood);
    }
}

std::string Layout::toJson() const {
    Json json = Json::object();
    json["size"] = size;
    json["x"] = x;
    json["y"] = y;
    json["mirror"] = mirror;
    json["camera"] = camera;
    if (motionStep) {
        json["motionStep"] = *motionStep;
    }
    if (transparencyPercent) {
        json["transparencyPercent"] = *transparencyPercent;
    }
    if (saturationPercent) {
        json["saturationPercent"] = *saturationPercent;
    }
    if (lastMood) {
        json["lastMood"] = std::string(rawValue(*lastMood));
    }
    // Invalid UTF-8 in the camera id is replaced rather than failing the whole record.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Layout> Layout::fromJson(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and is
    // refused below.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_number()) {
            return std::nullopt;
        }
        return it->get<double>();
    };
    // Absent (missing or null) is fine; a wrong type fails the record.
    auto optionalInt = [&](const char* key, std::optional<std::int64_t>& out) {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) {
            out.reset();
            return true;
        }
        out = asInt64(*it);
        return out.has_value();
    };

    Layout layout;
    const auto size = number("size");
    const auto x = number("x");
    const auto y = number("y");
    const auto mirror = json.find("mirror");
    const auto camera = json.find("camera");
    if (!size || !x || !y || mirror == json.end() || !mirror->is_boolean() ||
        camera == json.end() || !camera->is_string()) {
        return std::nullopt;
    }
    layout.size = *size;
    layout.x = *x;
    layout.y = *y;
    layout.mirror = mirror->get<bool>();
    layout.camera = camera->get<std::string>();
    // Only the type is checked here: a transparency of 250 is accepted and reads as 100 through
    // its getter.
    if (!optionalInt("motionStep", layout.motionStep) ||
        !optionalInt("transparencyPercent", layout.transparencyPercent) ||
        !optionalInt("saturationPercent", layout.saturationPercent)) {
        return std::nullopt;
    }
    if (auto mood = json.find("lastMood"); mood != json.end() && !mood->is_null()) {
        if (!mood->is_string()) {
            return std::nullopt;
        }
        layout.lastMood = moodFromRaw(mood->get_ref<const std::string&>());
        // An unknown mood name fails the whole record, not just this field.
        if (!layout.lastMood) {
            return std::nullopt;
        }
    }
    return layout;
}

Layout Layout::load(const SettingsStore& store) {
    const auto bytes = store.read(kStoreKey);
    if (!bytes) {
        return Layout{};
    }
    auto decoded = fromJson(*bytes);
    if (!decoded) {
        return Layout{};
    }
    Layout layout = std::move(*decoded);
    layout.x = clampUnit(layout.x);
    layout.y = clampUnit(layout.y);
    // The same limits as zoom(), which also keep the divisor in resizeAnchor() above 0.
    layout.size = std::min(std::max(layout.size, 0.12), 2.0);
    // Done after the limits, so the match sees the final geometry; with no match, restoreMood()
    // does nothing.
    if (!layout.lastMood) {
        layout.lastMood = layout.mood();
    }
    return layout;
}

bool Layout::save(SettingsStore& store) const {
    return store.write(kStoreKey, toJson());
}

}  // namespace mistvane
