#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mistvane {

// Destination planes of one NV12 picture.
struct Nv12Planes {
    std::uint8_t* y = nullptr;
    int strideY = 0;
    std::uint8_t* uv = nullptr;
    int strideUV = 0;
};

bool yuyvToNv12(const std::uint8_t* src, int stride, int width, int height, Nv12Planes dst);

// Decodes camera JPEG frames straight to NV12; one per stream, not thread-safe.
class JpegDecoder {
  public:
    struct Size {
        int width = 0;
        int height = 0;
    };

    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // The picture size, absent when the data is not a JPEG picture.
    std::optional<Size> size(const std::uint8_t* data, std::size_t bytes);
    // False on corrupt data or a layout other than 4:2:0, 4:2:2, 4:4:4 or grey.
    bool decode(const std::uint8_t* data, std::size_t bytes, Size size, Nv12Planes dst);

  private:
    void* handle_;
    std::uint8_t* scratch_ = nullptr;
    std::size_t scratchBytes_ = 0;
};

}  // namespace mistvane
