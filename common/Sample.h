#pragma once

#include "common/HostClock.h"
#include "common/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace mistvane {

// What every sample of one stream shares: the picture's format and size.
struct FormatDescription {
    PixelFormat format = PixelFormat::BGRA;
    int width = 0;
    int height = 0;
    ColorRange range = ColorRange::Full;

    static FormatDescription of(const PixelBuffer& buffer) {
        return {buffer.format(), buffer.width(), buffer.height(), buffer.range()};
    }
    bool describes(const PixelBuffer& buffer) const { return *this == of(buffer); }
    bool operator==(const FormatDescription&) const = default;
};

// The rectangle of a picture outside which every pixel is plain white (BGRA 0xFFFFFFFF), in
// pixels from the top left. Empty (width or height 0) when the whole picture is white.
struct PaintedArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const PaintedArea&) const = default;
};

// A timed picture: a buffer, its format description, a presentation time on the host clock
// and a duration. Output samples always last one frame at 30 per second and carry no decode
// time. Copying a Sample shares the buffer; it never copies pixels.
class Sample {
  public:
    // Duration of every output sample: 1/30 s as value / timescale.
    static constexpr std::int64_t kDurationValue = 1;
    static constexpr std::int32_t kDurationTimescale = 30;
    static constexpr std::int64_t kDurationNanoseconds = 1'000'000'000 / 30;

    std::shared_ptr<PixelBuffer> buffer;
    std::shared_ptr<const FormatDescription> description;
    // Host-clock time in nanoseconds; the seconds value below is the same instant.
    std::int64_t presentationNanoseconds = 0;
    std::int64_t durationValue = kDurationValue;
    std::int32_t durationTimescale = kDurationTimescale;
    // Where the producer knows it, the part of the picture that is not white; absent means
    // unknown (every pixel may be painted).
    std::optional<PaintedArea> painted = std::nullopt;

    double presentationTime() const { return HostClock::toSeconds(presentationNanoseconds); }
    double duration() const {
        return static_cast<double>(durationValue) / static_cast<double>(durationTimescale);
    }
};

}  // namespace mistvane
