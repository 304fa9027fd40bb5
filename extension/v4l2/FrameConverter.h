#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "extension/Area.h"

namespace mistvane::v4l2 {

// YUV layouts the camera's pictures are converted to: the loopback device's, and those a
// PipeWire reader may choose (YUYV is PipeWire's YUY2). Planes follow each other without
// padding, rows as wide as the picture.
enum class LoopbackFormat : std::uint8_t { YUYV, I420, NV12 };

// How a conversion writes its planes (YuvRows.h).
enum class Stores : std::uint8_t;

// Converts 1920 × 1080 BGRA pictures to a YUV layout (BT.601, video range) and keeps the last
// result: a picture sent again (same content key) is not converted again. Shared by the
// v4l2loopback and PipeWire outputs, one instance per output.
class FrameConverter {
  public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;

    explicit FrameConverter(LoopbackFormat format);

    LoopbackFormat format() const { return format_; }
    // Bytes per row of the first plane and bytes of one whole frame, as the device is told.
    static std::size_t bytesPerLine(LoopbackFormat format);
    static std::size_t frameSize(LoopbackFormat format);
    std::size_t frameSize() const { return frameSize(format_); }

    // The converted frame for `bgra` (kWidth × kHeight, `stride` bytes per row, at least
    // 4 × kWidth). `key` names the picture's content: the same key means the same pixels.
    // `painted` is the picture's area outside which it is plain white (absent: unknown); only
    // it and the kept frame's old area are converted. Returns null when the stride is too
    // small or the conversion fails.
    const std::uint8_t* convert(const std::uint8_t* bgra, std::size_t stride, std::uint64_t key,
                                const std::optional<extension::Area>& painted = std::nullopt);
    // The same conversion straight into `out` (frameSize() bytes), skipping the kept copy,
    // limited to `area` grown to the chroma grid: for an output that remembers itself what
    // each of its buffers holds. Outside that area `out` is left as it is. `out` is a buffer
    // a reader takes next: it is written past the cache.
    bool convertInto(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* out,
                     const extension::Area& area = {0, 0, kWidth, kHeight});
    // Copies `area` grown to the chroma grid from one frame in `format` to another.
    static void copyArea(LoopbackFormat format, const std::uint8_t* from, std::uint8_t* to,
                         const extension::Area& area);
    // `area` grown to whole chroma samples (2 × 2 pixels), inside the frame.
    static extension::Area chromaArea(const extension::Area& area);

    // The all-white frame in the device's layout (what converting white BGRA gives).
    static void fillWhite(LoopbackFormat format, std::uint8_t* frame);

    // How many conversions ran (re-sent pictures do not count).
    std::uint64_t conversions() const { return conversions_; }

  private:
    bool convertArea(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* out,
                     const extension::Area& area, Stores stores);

    LoopbackFormat format_;
    std::vector<std::uint8_t> frame_;
    std::optional<std::uint64_t> key_;
    std::optional<extension::Area> painted_;  // of the kept frame; absent: unknown
    std::uint64_t conversions_ = 0;
};

}  // namespace mistvane::v4l2
