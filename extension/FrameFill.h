#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "extension/Area.h"
#include "extension/Picture.h"
#include "extension/v4l2/FrameConverter.h"

namespace mistvane::extension {

// Fills an output's buffers (kept mapped, in one layout: BGRA's own bytes or a YUV layout)
// with the camera's pictures, writing no more than differs. Each buffer remembers which picture
// it holds and the area outside which that picture is white; a new picture rewrites only the
// union of its own painted area and the buffer's old one (the picture is white outside its
// own, so copying that union from it is exact). A buffer it has not filled, or one whose
// picture came without an area, counts as unknown: the whole picture is written. This relies
// on nobody else writing into the buffers (readers only read them).
class FrameFill {
  public:
    // `converted`: the YUV layout, or absent for BGRA's bytes (also BGRx).
    explicit FrameFill(std::optional<v4l2::LoopbackFormat> converted);

    std::optional<v4l2::LoopbackFormat> layout() const { return layout_; }
    std::uint32_t stride() const;
    std::uint32_t frameSize() const;

    // Makes the buffer `id` (its bytes at `out`, frameSize() long) hold `picture`, a
    // 1920 × 1080 BGRA picture. False when it cannot; the buffer then counts as unknown.
    bool fill(const void* id, std::uint8_t* out, const Picture& picture);
    // Bytes fill() would write to make the buffer `id` (at `out`) hold `picture`: 0 when it
    // holds it already. Lets an output with several free buffers take the cheapest.
    std::size_t cost(const void* id, const std::uint8_t* out, const Picture& picture) const;
    // The buffer is gone, or its content can no longer be vouched for.
    void forget(const void* id) { held_.erase(id); }
    void forgetAll() { held_.clear(); }

    // Pictures written into a buffer so far (a picture the buffer already held does not count).
    std::uint64_t fills() const { return fills_; }
    // Bytes written by the last fill (0 when the buffer held the picture already).
    std::size_t lastBytes() const { return lastBytes_; }

  private:
    struct Held {
        std::pair<std::uint64_t, std::uint64_t> picture;  // identity, generation
        std::optional<Area> painted;
        const std::uint8_t* data = nullptr;
    };

    // What must be written for the buffer to hold `picture` (whose area is cut to the frame
    // in `painted`); absent when it holds it already.
    std::optional<Area> toWrite(const void* id, const std::uint8_t* out, const Picture& picture,
                                std::optional<Area>& painted) const;

    std::optional<v4l2::LoopbackFormat> layout_;
    std::optional<v4l2::FrameConverter> converter_;
    std::map<const void*, Held> held_;
    std::uint64_t fills_ = 0;
    std::size_t lastBytes_ = 0;
};

}  // namespace mistvane::extension
