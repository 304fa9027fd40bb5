#include "extension/v4l2/YuvRows.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "extension/v4l2/FrameConverter.h"

// The own rows must give exactly libyuv's bytes (readers, and the tests of the outputs, were
// written against libyuv's conversion): every colour, every averaged colour, and random
// pictures at random widths, offsets and strides, in every layout, cached and streamed.
namespace mistvane::v4l2 {
namespace {

const char* nameOf(LoopbackFormat f) {
    return f == LoopbackFormat::YUYV ? "YUYV" : f == LoopbackFormat::I420 ? "I420" : "NV12";
}

// Storage starting on a cache line, as mapped buffers do.
class Block {
  public:
    Block(std::size_t size, std::uint8_t fill) : bytes_(size + 64, fill) {}
    std::uint8_t* data() {
        const auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
        return bytes_.data() + (64 - base % 64) % 64;
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

// One conversion's destination: planes after each other, each starting on a cache line, with
// guard bytes between them; the area starts `x` pixels into its rows, plus `skew` bytes.
struct Layout {
    LoopbackFormat format;
    int width;
    int height;
    std::size_t yStride;
    std::size_t uvStride;
    std::size_t x = 0;
    std::size_t skew = 0;

    std::size_t unit() const { return format == LoopbackFormat::YUYV ? 2 : 1; }
    static std::size_t lines(std::size_t bytes) { return (bytes + 64 + 63) / 64 * 64; }
    std::size_t yBytes() const { return lines(yStride * height + skew); }
    std::size_t uvBytes() const { return lines(uvStride * (height / 2) + skew); }
    std::size_t size() const {
        return yBytes() + (format == LoopbackFormat::YUYV ? 0 : 2 * uvBytes());
    }
    YuvPlanes planes(std::uint8_t* at) const {
        YuvPlanes p;
        p.y = at + skew + x * unit();
        p.yStride = yStride;
        if (format == LoopbackFormat::NV12) {
            p.u = at + yBytes() + skew + x;
        } else if (format == LoopbackFormat::I420) {
            p.u = at + yBytes() + skew + x / 2;
            p.v = at + yBytes() + uvBytes() + skew + x / 2;
        }
        p.uvStride = uvStride;
        return p;
    }
};

bool libyuvConvert(const Layout& l, const std::uint8_t* bgra, std::size_t stride,
                   const YuvPlanes& p) {
    const int s = static_cast<int>(stride);
    const int ys = static_cast<int>(p.yStride);
    const int uvs = static_cast<int>(p.uvStride);
    switch (l.format) {
        case LoopbackFormat::YUYV:
            return libyuv::ARGBToYUY2(bgra, s, p.y, ys, l.width, l.height) == 0;
        case LoopbackFormat::NV12:
            return libyuv::ARGBToNV12(bgra, s, p.y, ys, p.u, uvs, l.width, l.height) == 0;
        case LoopbackFormat::I420:
            return libyuv::ARGBToI420(bgra, s, p.y, ys, p.u, uvs, p.v, uvs, l.width, l.height) == 0;
    }
    return false;
}

// Converts with both into destinations full of the same guard bytes; the number of bytes that
// differ anywhere in them (inside the planes, between them, or past them).
std::size_t differences(const Layout& l, const std::uint8_t* bgra, std::size_t stride,
                        Stores stores) {
    Block expected(l.size(), 0x5a);
    Block actual(l.size(), 0x5a);
    EXPECT_TRUE(libyuvConvert(l, bgra, stride, l.planes(expected.data())));
    EXPECT_TRUE(
        convertBgra(l.format, bgra, stride, l.width, l.height, l.planes(actual.data()), stores));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        wrong += expected.data()[i] != actual.data()[i] ? 1 : 0;
    }
    return wrong;
}

constexpr LoopbackFormat kFormats[] = {LoopbackFormat::YUYV, LoopbackFormat::I420,
                                       LoopbackFormat::NV12};

// Every one of the 2^24 colours as a pixel (luma, and chroma of mixed neighbours), then as a
// whole 2 × 2 cell, so that every averaged colour reaches the chroma weights.
TEST(YuvRows, EveryColourGivesLibyuvsBytes) {
    if (!hasOwnYuvRows()) {
        GTEST_SKIP() << "no AVX2: libyuv converts itself";
    }
    constexpr int kW = 1024;
    constexpr int kH = 512;
    std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 4);
    const std::uint32_t colours = 1u << 24;
    for (const bool cells : {false, true}) {
        const std::uint32_t perPicture = cells ? kW * kH / 4 : kW * kH;
        for (std::uint32_t first = 0; first < colours; first += perPicture) {
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const std::uint32_t c =
                        first + (cells ? (y / 2) * (kW / 2) + x / 2 : std::uint32_t(y) * kW + x);
                    std::uint8_t* p = &picture[(std::size_t(y) * kW + x) * 4];
                    p[0] = static_cast<std::uint8_t>(c);
                    p[1] = static_cast<std::uint8_t>(c >> 8);
                    p[2] = static_cast<std::uint8_t>(c >> 16);
                    p[3] = static_cast<std::uint8_t>(c >> 24);
                }
            }
            for (const auto format : kFormats) {
                const std::size_t unit = format == LoopbackFormat::YUYV ? 2 : 1;
                const Layout l{format, kW, kH, kW * unit, kW / unit};
                SCOPED_TRACE(std::string(nameOf(format)) + (cells ? " cells" : " pixels") +
                             " from " + std::to_string(first));
                ASSERT_EQ(differences(l, picture.data(), std::size_t{kW} * 4, Stores::Cached),
                          0u);
            }
        }
    }
}

// Random pictures over widths around the vector block and the streaming threshold, the
// person's area, whole rows, source offsets that are not whole pixels, destinations on and off
// a vector boundary and odd strides (which cannot be streamed).
TEST(YuvRows, RandomPicturesAndPlacesGiveLibyuvsBytes) {
    std::mt19937 random(20261220);
    const int widths[] = {2,   4,   30,  32,  34,  62,  64,  66,  94,   126, 254,
                          256, 258, 318, 510, 606, 608, 610, 702, 1024, 1920};
    constexpr int kMaxW = 1920;
    constexpr int kMaxH = 20;
    constexpr std::size_t kStride = kMaxW * 4 + 256;
    std::vector<std::uint8_t> source(kStride * kMaxH + 64);
    for (int round = 0; round < 700; ++round) {
        for (auto& b : source) {
            b = static_cast<std::uint8_t>(random());
        }
        const auto format = kFormats[round % 3];
        const auto stores = round / 3 % 2 == 0 ? Stores::Streamed : Stores::Cached;
        const int width = round < 2 * 3 * 21 ? widths[round / 6]
                                             : 2 * static_cast<int>(1 + random() % (kMaxW / 2));
        const int height = 2 * static_cast<int>(1 + random() % (kMaxH / 2));
        // Half the rounds on the frame's own layout (every plane's rows on cache lines, the
        // area at an even pixel), half anywhere.
        Layout l{format, width, height, 0, 0};
        const std::size_t chromaUnit = format == LoopbackFormat::NV12 ? 2 : 1;
        if (round % 2 == 0) {
            l.x = 2 * (random() % 64);
            l.yStride = (l.unit() * (width + l.x) + 63) / 64 * 64;
            l.uvStride = l.yStride / l.unit() / 2 * chromaUnit;
        } else {
            l.skew = random() % 64;
            l.yStride = l.unit() * width + random() % 67;
            l.uvStride = width / 2 * chromaUnit + random() % 67;
        }
        const std::size_t sourceOffset = random() % 256;  // bytes, often not a whole pixel
        const std::size_t stride = std::size_t(width) * 4 + random() % 256;
        SCOPED_TRACE(std::string(nameOf(format)) + " round " + std::to_string(round) + " " +
                     std::to_string(width) + " x " + std::to_string(height) + ", skew " +
                     std::to_string(l.skew) + ", strides " + std::to_string(l.yStride) + "/" +
                     std::to_string(l.uvStride) +
                     (stores == Stores::Streamed ? " streamed" : " cached"));
        ASSERT_EQ(differences(l, source.data() + sourceOffset, stride, stores), 0u);
    }
}

// Sizes the rows cannot take are refused, not written.
TEST(YuvRows, RefusesOddSizesAndShortStrides) {
    std::vector<std::uint8_t> bgra(64 * 4 * 4, 0x80);
    std::vector<std::uint8_t> y(64 * 4, 1);
    std::vector<std::uint8_t> u(64, 2);
    std::vector<std::uint8_t> v(64, 3);
    const YuvPlanes planes{y.data(), 64, u.data(), v.data(), 32};
    const auto i420 = LoopbackFormat::I420;
    EXPECT_FALSE(convertBgra(i420, bgra.data(), 256, 63, 2, planes, Stores::Cached));
    EXPECT_FALSE(convertBgra(i420, bgra.data(), 256, 64, 3, planes, Stores::Cached));
    EXPECT_FALSE(convertBgra(i420, bgra.data(), 252, 64, 2, planes, Stores::Cached));
    EXPECT_FALSE(convertBgra(i420, bgra.data(), 256, 64, 2,
                             YuvPlanes{y.data(), 64, u.data(), nullptr, 32}, Stores::Cached));
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](std::uint8_t b) { return b == 1; }));
    EXPECT_TRUE(convertBgra(i420, bgra.data(), 256, 0, 2, planes, Stores::Cached));
}

// The converter's areas (grown to the chroma grid, in the frame's own planes) are libyuv's
// conversion of the same area, and nothing outside them changes.
TEST(YuvRows, ConverterAreasAreLibyuvsConversion) {
    constexpr int kW = FrameConverter::kWidth;
    constexpr int kH = FrameConverter::kHeight;
    std::mt19937 random(11);
    std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 4);
    for (auto& b : picture) {
        b = static_cast<std::uint8_t>(random());
    }
    const extension::Area areas[] = {
        {656, 496, 608, 584}, {0, 0, kW, kH},    {701, 301, 301, 401},  {1919, 1079, 1, 1},
        {0, 0, 1, 1},         {333, 0, 3, 1080}, {100, 901, 1820, 179}, {17, 5, 64, 2},
    };
    for (const auto format : kFormats) {
        FrameConverter converter(format);
        const std::size_t size = FrameConverter::frameSize(format);
        Block expected(size, 0x33);
        Block actual(size, 0x33);
        for (const auto& wanted : areas) {
            SCOPED_TRACE(std::string(nameOf(format)) + " " + std::to_string(wanted.x) + "," +
                         std::to_string(wanted.y) + " " + std::to_string(wanted.width) + " x " +
                         std::to_string(wanted.height));
            const auto a = FrameConverter::chromaArea(wanted);
            const std::size_t pixels = std::size_t{kW} * kH;
            const std::size_t unit = format == LoopbackFormat::YUYV ? 2 : 1;
            const Layout l{format, int(a.width), int(a.height), kW * unit,
                           format == LoopbackFormat::NV12 ? std::size_t{kW} : kW / 2};
            YuvPlanes p;
            p.y = expected.data() + (std::size_t{a.y} * kW + a.x) * unit;
            p.yStride = l.yStride;
            p.uvStride = l.uvStride;
            if (format == LoopbackFormat::NV12) {
                p.u = expected.data() + pixels + std::size_t{a.y / 2} * kW + a.x;
            } else if (format == LoopbackFormat::I420) {
                const std::size_t c = std::size_t{a.y / 2} * (kW / 2) + a.x / 2;
                p.u = expected.data() + pixels + c;
                p.v = expected.data() + pixels + pixels / 4 + c;
            }
            ASSERT_TRUE(libyuvConvert(
                l, picture.data() + std::size_t{a.y} * kW * 4 + std::size_t{a.x} * 4, kW * 4, p));
            ASSERT_TRUE(
                converter.convertInto(picture.data(), std::size_t{kW} * 4, actual.data(), wanted));
            EXPECT_EQ(std::memcmp(expected.data(), actual.data(), size), 0);
        }
    }
}

}  // namespace
}  // namespace mistvane::v4l2
