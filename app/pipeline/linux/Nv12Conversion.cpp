/*
 * Turns YUYV and JPEG camera pictures into NV12 planes that the caller supplies. YUYV goes through
 * libyuv in one call; for JPEG, size reads the header so the caller can provide planes, then
 * decode checks that size again and fills them. The JPEG side keeps a TurboJPEG handle and a
 * growing chroma buffer between frames. A decode that fails midway may leave the planes partly
 * written.
 */
#include "app/pipeline/linux/Nv12Conversion.h"

#include <turbojpeg.h>

#include <libyuv.h>
#include <cstdlib>
#include <cstring>

namespace mistvane {

bool yuyvToNv12(const std::uint8_t* src, int stride, int width, int height, Nv12Planes dst) {
    return libyuv::YUY2ToNV12(src, stride, dst.y, dst.strideY, dst.uv, dst.strideUV, width,
                              height) == 0;
}

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
    if (handle_) {
        tjDestroy(handle_);
    }
    std::free(scratch_);
}

std::optional<JpegDecoder::Size> JpegDecoder::size(const std::uint8_t* data, std::size_t bytes) {
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (!handle_ || bytes == 0 ||
        tjDecompressHeader3(handle_, data, static_cast<unsigned long>(bytes), &width, &height,
                            &subsamp, &colorspace) != 0 ||
        width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return Size{width, height};
}

bool JpegDecoder::decode(const std::uint8_t* data, std::size_t bytes, Size size, Nv12Planes dst) {
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    // The header is read again because a frame may differ from the one the planes were sized for;
    // a mismatch is refused before anything is written past them.
    if (!handle_ ||
        tjDecompressHeader3(handle_, data, static_cast<unsigned long>(bytes), &width, &height,
                            &subsamp, &colorspace) != 0 ||
        width != size.width || height != size.height) {
        return false;
    }
    int cw = width, ch = height;
    switch (subsamp) {
        case TJSAMP_420:
            cw = (width + 1) / 2;
            ch = (height + 1) / 2;
            break;
        case TJSAMP_422:
            cw = (width + 1) / 2;
            break;
        case TJSAMP_444:
        case TJSAMP_GRAY:
            break;
        default:
            return false;
    }
    // For a 5 x 3 picture in 4:2:0, cw is 3 and ch is 2, so U and V take 6 bytes each and the
    // buffer needs 12.
    const std::size_t chroma = std::size_t(cw) * ch;
    if (scratchBytes_ < 2 * chroma) {
        // The old contents are not needed, so nothing is copied over. If malloc fails, the size
        // drops to 0 and the next frame tries again.
        std::free(scratch_);
        scratch_ = static_cast<std::uint8_t*>(std::malloc(2 * chroma));
        scratchBytes_ = scratch_ ? 2 * chroma : 0;
        if (!scratch_) {
            return false;
        }
    }
    std::uint8_t* u = scratch_;
    std::uint8_t* v = scratch_ + chroma;
    // Luma goes straight into the destination; only chroma needs interleaving.
    unsigned char* planes[3] = {dst.y, u, v};
    int strides[3] = {dst.strideY, cw, cw};
    if (tjDecompressToYUVPlanes(handle_, data, static_cast<unsigned long>(bytes), planes, width,
                                strides, height, TJFLAG_FASTDCT) != 0) {
        return false;
    }
    switch (subsamp) {
        case TJSAMP_420:
            libyuv::MergeUVPlane(u, cw, v, cw, dst.uv, dst.strideUV, cw, ch);
            return true;
        case TJSAMP_422: {
            // Every second chroma row, interleaved.
            for (int row = 0; row < (height + 1) / 2; ++row) {
                libyuv::MergeUVPlane(u + std::size_t(2 * row) * cw, cw,
                                     v + std::size_t(2 * row) * cw, cw,
                                     dst.uv + std::size_t(row) * dst.strideUV, dst.strideUV, cw, 1);
            }
            return true;
        }
        // Luma already lies in dst.y, so it is passed as both source and destination; the work
        // left is halving the chroma both ways.
        case TJSAMP_444:
            return libyuv::I444ToNV12(dst.y, dst.strideY, u, cw, v, cw, dst.y, dst.strideY, dst.uv,
                                      dst.strideUV, width, height) == 0;
        default:  // grey
            // Grey has no chroma to decode, and 128 is the neutral value of U and V. A width of 5
            // fills 6 bytes a row, three pairs.
            for (int row = 0; row < (height + 1) / 2; ++row) {
                std::memset(dst.uv + std::size_t(row) * dst.strideUV, 128, 2 * ((width + 1) / 2));
            }
            return true;
    }
}

}  // namespace mistvane
