#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/Mood.h"

namespace mistvane {

class SettingsStore;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// Origin, width and height; min/max standardise a negative extent.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const;
    double maxX() const;
    double maxY() const;
    bool operator==(const Rect&) const = default;
};

// How the person appears on the canvas: a plain value, copied and compared, never shared.
// Positions are fractions of the canvas, y from the top; size 1 fits the camera picture into
// the canvas.
struct Layout {
    // Frames per second of each motion step.
    static constexpr std::array<double, 7> rates = {0.1, 0.2, 0.5, 1, 5, 15, 30};
    static constexpr std::string_view kStoreKey = "layout";

    double size = 0.55;
    double x = 0.5;
    double y = 0.725;
    bool mirror = false;
    std::string camera;
    // Raw stored values; read them through the clamping accessors below.
    std::optional<std::int64_t> motionStep;
    std::optional<std::int64_t> transparencyPercent;
    std::optional<std::int64_t> saturationPercent;
    std::optional<Mood> lastMood;

    bool operator==(const Layout&) const = default;

    // Refresh step 0…6; absent and out-of-range steps read as 6.
    double motion() const;
    // Rounded and clamped to 0…6, step 6 stored as absent; non-finite values are ignored.
    void setMotion(double value);
    double fps() const;
    // 0…100; absent reads as 0.
    double transparency() const;
    void setTransparency(double value);
    // 0…200; absent reads as 100.
    double saturation() const;
    void setSaturation(double value);

    // Geometry.
    void move(double newX, double newY);
    // Resizes keeping the point (x + size·anchor.x, y + size·anchor.y) in place.
    void zoom(double newSize, Point anchor);
    // The anchor that keeps the person's outer edge and lowest point in place; `subject` is the
    // person's bounding rectangle for a picture of size 1 centred on the canvas.
    Point resizeAnchor(Rect subject) const;

    // Moods.
    std::optional<Mood> mood() const;
    void apply(Mood m);
    void restoreMood();

    std::string toJson() const;
    // Absent when the text is not a valid record.
    static std::optional<Layout> fromJson(std::string_view json);
    // The record to start with: the stored one, clamped and completed, or the default.
    static Layout load(const SettingsStore& store);
    // Stores the record; false when the store refused it.
    bool save(SettingsStore& store) const;
};

}  // namespace mistvane
