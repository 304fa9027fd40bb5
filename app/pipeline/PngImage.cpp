/*
 * Reads and writes whole pictures with libpng's simplified API. Reading has two stages: the header
 * yields the size, which is checked before any pixel memory is reserved, and then the pixels are
 * decoded as RGBA into a packed buffer. Failures in both directions come back as a message in the
 * caller's string, which stays untouched on success.
 */
#include "app/pipeline/PngImage.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace mistvane {

namespace {

constexpr int kMaxSide = 16384;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<PngImage> PngImage::read(const std::string& path, std::string& error) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file.get())) {
        error = path + ": " + image.message;
        return std::nullopt;
    }
    // A small file can declare huge sides, so the limit comes before the resize: at 16384 × 16384
    // the RGBA buffer is already 1 GiB. Leaving here abandons a started read, whose state must be
    // freed by hand.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
        image.height > kMaxSide) {
        png_image_free(&image);
        error = path + ": picture size not supported";
        return std::nullopt;
    }
    PngImage out;
    out.width = int(image.width);
    out.height = int(image.height);
    out.channels = 4;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(size_t(out.width) * out.height * 4);
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

bool PngImage::write(const std::string& path, std::string& error) const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = channels == 1   ? PNG_FORMAT_GRAY
                   : channels == 3 ? PNG_FORMAT_RGB
                                   : PNG_FORMAT_RGBA;
    // libpng receives a bare pointer, so the buffer must match the size exactly: 640 × 480 RGB
    // needs 921600 bytes.
    if (width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4) ||
        pixels.size() != size_t(width) * height * channels) {
        error = "picture has no valid size";
        return false;
    }
    if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        return false;
    }
    return true;
}

}  // namespace mistvane
