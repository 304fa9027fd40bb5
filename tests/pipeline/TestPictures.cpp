/*
 * Makes frames for tests: the photograph decoded, stretched and converted as asked, or a picture
 * of a single level.
 */
#include "tests/pipeline/TestPictures.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>

#include "app/pipeline/PngImage.h"

namespace mistvane::testing {

PixelBufferPtr astronautFrame(PixelFormat format, int w, int h) {
    std::string error;
    auto png = PngImage::read(std::string(MISTVANE_ASSET_DIR) + "/astronaut.png", error);
    if (!png)
        return nullptr;
    auto source = PixelBuffer::create(PixelFormat::BGRA, png->width, png->height);
    // libyuv names formats from the highest byte of a little-endian word, so its ABGR is R, G, B,
    // A in memory and its ARGB is the B, G, R, A of PixelFormat::BGRA.
    libyuv::ABGRToARGB(png->pixels.data(), png->width * 4, source->data(0), int(source->stride(0)),
                       png->width, png->height);
    auto bgra = PixelBuffer::create(PixelFormat::BGRA, w, h);
    libyuv::ARGBScale(source->data(0), int(source->stride(0)), png->width, png->height,
                      bgra->data(0), int(bgra->stride(0)), w, h, libyuv::kFilterBilinear);
    if (format == PixelFormat::BGRA)
        return bgra;
    // ARGBToNV12 writes limited-range values, which is why the buffer is marked as Video.
    auto nv12 = PixelBuffer::create(PixelFormat::NV12, w, h, ColorRange::Video);
    libyuv::ARGBToNV12(bgra->data(0), int(bgra->stride(0)), nv12->data(0), int(nv12->stride(0)),
                       nv12->data(1), int(nv12->stride(1)), w, h);
    return nv12;
}

PixelBufferPtr uniformFrame(PixelFormat format, int w, int h, uint8_t level) {
    auto b = PixelBuffer::create(format, w, h, ColorRange::Video);
    for (int p = 0; p < b->planeCount(); ++p) {
        // Neutral chroma for YUV formats.
        uint8_t v = (format == PixelFormat::NV12 && p == 1) ? 128 : level;
        // Stride times rows fills the padding at the row ends as well.
        std::memset(b->data(p), v, b->stride(p) * size_t(b->planeRows(p)));
    }
    // The fill also put level into the alpha bytes; level 100 would leave the picture partly
    // transparent, so every fourth byte is set to 255.
    if (format == PixelFormat::BGRA)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                b->data(0)[y * b->stride(0) + 4 * x + 3] = 255;
    return b;
}

}  // namespace mistvane::testing
