#include "extension/v4l2/RowCopy.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mistvane::v4l2 {

namespace {
#if defined(__SSE2__)
constexpr std::size_t kLine = 64;
constexpr std::size_t kGroup = 4;  // rows copied side by side
// Rows this short gain nothing from streaming stores.
constexpr std::size_t kShortest = 256;

inline void streamLine(const std::uint8_t* from, std::uint8_t* to) {
    const auto* s = reinterpret_cast<const __m128i*>(from);
    auto* d = reinterpret_cast<__m128i*>(to);
    const __m128i a = _mm_loadu_si128(s);
    const __m128i b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2);
    const __m128i e = _mm_loadu_si128(s + 3);
    _mm_stream_si128(d, a);
    _mm_stream_si128(d + 1, b);
    _mm_stream_si128(d + 2, c);
    _mm_stream_si128(d + 3, e);
}

// `count` rows from `first`; every row's destination has the same alignment. The head up to
// the first cache line is copied plainly, so every streamed store fills whole lines (a line
// streamed in parts is written to memory in parts).
void streamRows(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
                std::size_t toStride, std::size_t first, std::size_t count, std::size_t bytes) {
    const std::size_t head = std::min(
        bytes, (kLine - reinterpret_cast<std::uintptr_t>(to + first * toStride) % kLine) % kLine);
    const std::size_t body = (bytes - head) / kLine * kLine;
    const std::size_t rest = bytes - head - body;
    const std::uint8_t* s[kGroup];
    std::uint8_t* d[kGroup];
    for (std::size_t k = 0; k < count; ++k) {
        s[k] = from + (first + k) * fromStride;
        d[k] = to + (first + k) * toStride;
        std::memcpy(d[k], s[k], head);
        s[k] += head;
        d[k] += head;
    }
    for (std::size_t o = 0; o < body; o += kLine) {
        for (std::size_t k = 0; k < count; ++k) {
            streamLine(s[k] + o, d[k] + o);
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(d[k] + body, s[k] + body, rest);
    }
}
#endif
}  // namespace

void copyRows(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
              std::size_t toStride, std::size_t rows, std::size_t bytes) {
    if (rows == 0 || bytes == 0) {
        return;
    }
#if defined(__SSE2__)
    // Streaming needs rows that all start at the same phase of a cache line.
    if (bytes >= kShortest && toStride % kLine == 0) {
        for (std::size_t y = 0; y < rows; y += kGroup) {
            streamRows(from, fromStride, to, toStride, y, rows - y < kGroup ? rows - y : kGroup,
                       bytes);
        }
        _mm_sfence();  // the reader is told of the buffer after this
        return;
    }
#endif
    for (std::size_t y = 0; y < rows; ++y) {
        std::memcpy(to + y * toStride, from + y * fromStride, bytes);
    }
}

}  // namespace mistvane::v4l2
