#include "app/pipeline/AdaptiveMask.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace mistvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr uint32_t fourcc(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
           uint32_t(uint8_t(c[2])) << 8 | uint32_t(uint8_t(c[3]));
}

}  // namespace

AdaptiveMask::AdaptiveMask()
    : reference_(kGridSize, 0),
      sample_(kGridSize, 0),
      columns_(kGridColumns, 0),
      stamp_(kNaN),
      previous_(kNaN) {}

uint32_t AdaptiveMask::formatCode(const PixelBuffer& buffer) {
    switch (buffer.format()) {
        case PixelFormat::NV12:
            return buffer.range() == ColorRange::Full ? fourcc("420f") : fourcc("420v");
        case PixelFormat::BGRA:
            return fourcc("BGRA");
        case PixelFormat::OneComponent8:
            return fourcc("L008");
        case PixelFormat::YUYV:
            return fourcc("yuvs");
    }
    return 0;
}

void AdaptiveMask::reset() {
    cached_.reset();
    stamp_ = kNaN;
    previous_ = kNaN;
    refreshed_ = false;
}

PixelBufferPtr AdaptiveMask::resolve(const PixelBuffer& buffer, double t, const Infer& infer) {
    const int w = buffer.width(), h = buffer.height();
    std::optional<PixelBuffer::ReadLock> lock;
    if (std::isfinite(t) && w >= kGridColumns && h >= kGridRows &&
        buffer.format() == PixelFormat::NV12 && buffer.planeCount() == 2)
        lock = buffer.lockReadOnly();
    if (!lock || lock->data(0) == nullptr) {
        // Not comparable: nothing is cached and the grids stay as they are.
        cached_.reset();
        stamp_ = kNaN;
        previous_ = kNaN;
        refreshed_ = true;
        return infer();
    }

    // The grid's columns depend on the width only: worked out once per width, not per sample.
    if (columnsWidth_ != w) {
        for (int j = 0; j < kGridColumns; ++j)
            columns_[size_t(j)] = (2 * j + 1) * w / (2 * kGridColumns);
        columnsWidth_ = w;
    }
    const uint8_t* luma = lock->data(0);
    const size_t stride = lock->stride(0);
    const int* columns = columns_.data();
    int changed = 0, worstRow = 0;
    long difference = 0;
    auto rowAt = [&](int i) { return luma + size_t((2 * i + 1) * h / (2 * kGridRows)) * stride; };
    const int first = columns[0], span = columns[kGridColumns - 1] + 1 - first;
    for (int i = 0; i < kGridRows; ++i) {
        const uint8_t* row = rowAt(i);
        // The frame is new to the cache: the lines of the row after next are asked for now, so
        // that they arrive while this row and the next are compared.
        if (i + kAhead < kGridRows)
            for (const uint8_t *p = rowAt(i + kAhead) + first, *end = p + span; p < end; p += 64)
                __builtin_prefetch(p);
        uint8_t* s = &sample_[size_t(i) * kGridColumns];
        const uint8_t* r = &reference_[size_t(i) * kGridColumns];
        for (int j = 0; j < kGridColumns; ++j)
            s[j] = row[columns[j]];
        int inRow = 0;
#if defined(__x86_64__)
        // Sixteen samples at a time: the sum of differences from the byte SAD, the changed ones
        // as the differences that stay above zero once kChangedLevel is taken off, each
        // counted as a byte of 1 (at most 12 per byte in a row) and summed by a SAD at the end.
        static_assert(kGridColumns % 16 == 0 && kGridColumns / 16 < 256);
        const __m128i level = _mm_set1_epi8(char(kChangedLevel));
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        __m128i sums = zero, counts = zero;
        for (int j = 0; j < kGridColumns; j += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + j));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(a, b));
            const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
            counts = _mm_add_epi8(counts, _mm_min_epu8(_mm_subs_epu8(d, level), one));
        }
        sums = _mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums));
        difference += long(_mm_cvtsi128_si64(sums));
        counts = _mm_sad_epu8(counts, zero);
        inRow = int(_mm_cvtsi128_si64(_mm_add_epi64(counts, _mm_unpackhi_epi64(counts, counts))));
#else
        for (int j = 0; j < kGridColumns; ++j) {
            int d = std::abs(int(s[j]) - int(r[j]));
            difference += d;
            inRow += d > kChangedLevel;
        }
#endif
        changed += inRow;
        worstRow = std::max(worstRow, inRow);
    }
    lock.reset();

    const uint32_t format = formatCode(buffer);
    if (cached_ && changed <= kMaxChanged && worstRow <= kMaxChangedInRow &&
        difference <= kMaxDifference && previous_ < t && t - stamp_ < kMaxAge && w == width_ &&
        h == height_ && format == format_) {
        refreshed_ = false;
        previous_ = t;
        return cached_;
    }

    refreshed_ = true;
    cached_.reset();
    PixelBufferPtr m = infer();
    if (!m) {
        previous_ = t;
        return nullptr;
    }
    cached_ = m;
    stamp_ = t;
    width_ = w;
    height_ = h;
    format_ = format;
    std::swap(reference_, sample_);
    previous_ = t;
    return m;
}

}  // namespace mistvane
