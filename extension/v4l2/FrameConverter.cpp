#include "extension/v4l2/FrameConverter.h"

#include <libyuv/convert_from_argb.h>

#include <cstring>

namespace mistvane::v4l2 {

namespace {
// BT.601 video-range codes of white, as libyuv's BGRA conversion produces them.
constexpr std::uint8_t kWhiteLuma = 235;
constexpr std::uint8_t kNeutralChroma = 128;
}  // namespace

FrameConverter::FrameConverter(LoopbackFormat format)
    : format_(format), frame_(frameSize(format)) {}

std::size_t FrameConverter::bytesPerLine(LoopbackFormat format) {
    return format == LoopbackFormat::YUYV ? kWidth * 2 : kWidth;
}

std::size_t FrameConverter::frameSize(LoopbackFormat format) {
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    return format == LoopbackFormat::YUYV ? pixels * 2 : pixels * 3 / 2;
}

const std::uint8_t* FrameConverter::convert(const std::uint8_t* bgra, std::size_t stride,
                                            std::uint64_t key) {
    if (key_ == key) {
        return frame_.data();
    }
    if (!convertInto(bgra, stride, frame_.data())) {
        key_.reset();
        return nullptr;
    }
    key_ = key;
    return frame_.data();
}

bool FrameConverter::convertInto(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* out) {
    if (bgra == nullptr || out == nullptr || stride < std::size_t{kWidth} * 4) {
        return false;
    }
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    const int sourceStride = static_cast<int>(stride);
    int status;
    if (format_ == LoopbackFormat::YUYV) {
        status = libyuv::ARGBToYUY2(bgra, sourceStride, out, kWidth * 2, kWidth, kHeight);
    } else if (format_ == LoopbackFormat::NV12) {
        std::uint8_t* uv = out + std::size_t{kWidth} * kHeight;
        status = libyuv::ARGBToNV12(bgra, sourceStride, out, kWidth, uv, kWidth, kWidth, kHeight);
    } else {
        std::uint8_t* u = out + std::size_t{kWidth} * kHeight;
        std::uint8_t* v = u + std::size_t{kWidth / 2} * (kHeight / 2);
        status = libyuv::ARGBToI420(bgra, sourceStride, out, kWidth, u, kWidth / 2, v, kWidth / 2,
                                    kWidth, kHeight);
    }
    if (status != 0) {
        return false;
    }
    ++conversions_;
    return true;
}

void FrameConverter::fillWhite(LoopbackFormat format, std::uint8_t* frame) {
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    if (format == LoopbackFormat::YUYV) {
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
