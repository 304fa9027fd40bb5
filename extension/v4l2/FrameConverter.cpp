/*
 * Turns BGRA pictures into one of three YUV layouts, either whole or just a rectangle of them.
 * convert keeps its result in frame_ and, for a new key, redoes only the area that may differ,
 * while convertInto writes to the caller's buffer and leaves the kept state alone. Both go through
 * convertArea, which grows the rectangle to the chroma grid, finds where it begins in each plane
 * and passes the rows on to convertBgra. key_ and painted_ describe what frame_ holds, so the
 * three have to change together.
 */
#include "extension/v4l2/FrameConverter.h"

#include <cstring>

#include "extension/v4l2/RowCopy.h"
#include "extension/v4l2/YuvRows.h"

namespace mistvane::v4l2 {

namespace {
// BT.601 video-range codes of white, as libyuv's BGRA conversion produces them.
constexpr std::uint8_t kWhiteLuma = 235;
// Zero colour difference is stored as 128, so U and V at this value mean no colour.
constexpr std::uint8_t kNeutralChroma = 128;
}  // namespace

FrameConverter::FrameConverter(LoopbackFormat format)
    : format_(format), frame_(frameSize(format)) {}

std::size_t FrameConverter::bytesPerLine(LoopbackFormat format) {
    return format == LoopbackFormat::YUYV ? kWidth * 2 : kWidth;
}

// YUYV spends 2 bytes a pixel: 1920 × 1080 × 2 = 4,147,200. The other layouts have one luma byte a
// pixel plus two chroma samples for each 2 × 2 block, 1.5 bytes a pixel: 3,110,400.
std::size_t FrameConverter::frameSize(LoopbackFormat format) {
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    return format == LoopbackFormat::YUYV ? pixels * 2 : pixels * 3 / 2;
}

const std::uint8_t* FrameConverter::convert(const std::uint8_t* bgra, std::size_t stride,
                                            std::uint64_t key,
                                            const std::optional<extension::Area>& painted) {
    // An empty key_ equals no key, so the first call, and the one after a failure, get past this
    // test.
    if (key_ == key) {
        return frame_.data();
    }
    // The old area counts as well as the new one: pixels painted last time but white now must be
    // turned back to white in the kept frame.
    const auto area = extension::toRewrite(painted_, painted, kWidth, kHeight);
    // The kept frame is read again at once (copied into the device's buffer): kept in cache.
    if (!convertArea(bgra, stride, frame_.data(), area, Stores::Cached)) {
        // A failed conversion may have overwritten part of frame_, so its key and area no longer
        // hold. Without the reset, the old key could return a damaged frame.
        key_.reset();
        painted_.reset();
        return nullptr;
    }
    key_ = key;
    painted_ = painted;
    return frame_.data();
}

extension::Area FrameConverter::chromaArea(const extension::Area& area) {
    return extension::roundOut(area, 2, kWidth, kHeight);
}

bool FrameConverter::convertInto(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* out,
                                 const extension::Area& wanted) {
    return convertArea(bgra, stride, out, wanted, Stores::Streamed);
}

bool FrameConverter::convertArea(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* out,
                                 const extension::Area& wanted, Stores stores) {
    // Checked before any pointer is worked out; the smallest stride accepted is 1920 × 4 = 7680
    // bytes.
    if (bgra == nullptr || out == nullptr || stride < std::size_t{kWidth} * 4) {
        return false;
    }
    const extension::Area a = chromaArea(wanted);
    if (a.empty()) {
        // An empty area counts as a conversion too, so conversions() tells how many calls
        // succeeded, not how many changed pixels.
        ++conversions_;
        return true;  // nothing to change
    }
    // The area starts on even pixels and rows, so its chroma samples are the very ones the
    // whole frame's conversion makes.
    const std::uint8_t* from = bgra + a.y * stride + std::size_t{a.x} * 4;
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    YuvPlanes planes;
    if (format_ == LoopbackFormat::YUYV) {
        planes.y = out + std::size_t{a.y} * kWidth * 2 + std::size_t{a.x} * 2;
        planes.yStride = kWidth * 2;
    } else {
        planes.y = out + std::size_t{a.y} * kWidth + a.x;
        planes.yStride = kWidth;
    }
    if (format_ == LoopbackFormat::NV12) {
        // U and V alternate in one plane, so a chroma row is as wide as a luma row and the even
        // a.x serves as the byte offset. For x = 100, y = 50 the offset is 2,073,600 + 25 × 1920 +
        // 100 = 2,121,700.
        planes.u = out + pixels + std::size_t{a.y / 2} * kWidth + a.x;
        planes.uvStride = kWidth;
    } else if (format_ == LoopbackFormat::I420) {
        // Each chroma plane has half the width and half the rows. For x = 100, y = 50 this gives
        // 25 × 960 + 50 = 24,050, counted from the start of U and again from the start of V, which
        // lies pixels / 4 further on.
        const std::size_t chroma = std::size_t{a.y / 2} * (kWidth / 2) + a.x / 2;
        planes.u = out + pixels + chroma;
        planes.v = out + pixels + pixels / 4 + chroma;
        planes.uvStride = kWidth / 2;
    }
    if (!convertBgra(format_, from, stride, static_cast<int>(a.width), static_cast<int>(a.height),
                     planes, stores)) {
        return false;
    }
    ++conversions_;
    return true;
}

void FrameConverter::copyArea(LoopbackFormat format, const std::uint8_t* from, std::uint8_t* to,
                              const extension::Area& wanted) {
    const extension::Area a = chromaArea(wanted);
    if (a.empty()) {
        return;
    }
    // Rows of `bytes` bytes from `offset`, `stride` apart, `rows` of them, in one plane.
    const auto rows = [&](std::size_t plane, std::size_t stride, std::size_t firstRow,
                          std::size_t rowCount, std::size_t offset, std::size_t bytes) {
        // One offset serves both frames, which therefore must share the same format and have no
        // padding.
        const std::size_t at = plane + firstRow * stride + offset;
        copyRows(from + at, stride, to + at, stride, rowCount, bytes);
    };
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    if (format == LoopbackFormat::YUYV) {
        rows(0, kWidth * 2, a.y, a.height, std::size_t{a.x} * 2, std::size_t{a.width} * 2);
        return;
    }
    rows(0, kWidth, a.y, a.height, a.x, a.width);
    if (format == LoopbackFormat::NV12) {
        // Halving loses nothing, as chromaArea has made the position and size even.
        rows(pixels, kWidth, a.y / 2, a.height / 2, a.x, a.width);
    } else {
        rows(pixels, kWidth / 2, a.y / 2, a.height / 2, a.x / 2, a.width / 2);
        rows(pixels + pixels / 4, kWidth / 2, a.y / 2, a.height / 2, a.x / 2, a.width / 2);
    }
}

void FrameConverter::fillWhite(LoopbackFormat format, std::uint8_t* frame) {
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    if (format == LoopbackFormat::YUYV) {
        // Four bytes hold two pixels, in the order Y, U, Y, V.
        for (std::size_t i = 0; i < pixels * 2; i += 4) {
            frame[i] = kWhiteLuma;
            frame[i + 1] = kNeutralChroma;
            frame[i + 2] = kWhiteLuma;
            frame[i + 3] = kNeutralChroma;
        }
    } else {
        // I420 and NV12 alike: the chroma plane(s) are all neutral.
        std::memset(frame, kWhiteLuma, pixels);
        std::memset(frame + pixels, kNeutralChroma, pixels / 2);
    }
}

}  // namespace mistvane::v4l2
