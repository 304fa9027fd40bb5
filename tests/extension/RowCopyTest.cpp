#include "extension/v4l2/RowCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace mistvane::v4l2 {
namespace {

// Rows copied into a buffer full of other bytes are the source's, byte for byte, and nothing
// before, after or between them changes: whatever the rows' alignment, length and count
// (streamed rows in groups, their unaligned heads and tails, short rows and odd strides that
// are copied plainly).
TEST(RowCopy, CopiesExactlyTheRows) {
    struct Case {
        const char* name;
        std::size_t offset;  // of the first row's first byte, in both buffers
        std::size_t bytes;
        std::size_t rows;
        std::size_t fromStride;
        std::size_t toStride;
    };
    const Case cases[] = {
        {"the person's area in BGRA", 656 * 4, 608 * 4, 584, 7680, 7680},
        {"odd edges: an unaligned head and tail", 701 * 4, 301 * 4, 401, 7680, 7680},
        {"rows not a multiple of the group", 3, 1000, 7, 7680, 7680},
        {"one row", 5, 4096, 1, 7680, 7680},
        {"short rows, copied plainly", 17, 100, 9, 7680, 7680},
        {"the shortest streamed rows", 0, 256, 5, 1920, 1920},
        {"whole rows", 0, 7680, 6, 7680, 7680},
        {"a chroma plane", 351, 303, 13, 960, 960},
        {"a wider source row", 40, 2432, 10, 8192, 7680},
        {"an odd destination stride, copied plainly", 4, 2432, 10, 7680, 7681},
        {"nothing", 64, 0, 10, 7680, 7680},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t rows = c.rows + 2;  // a guard row after the last
        std::vector<std::uint8_t> from(rows * c.fromStride + 64);
        for (std::size_t i = 0; i < from.size(); ++i) {
            from[i] = static_cast<std::uint8_t>(i * 131 + 7);
        }
        // 16-byte aligned storage, as mapped buffers are.
        const std::size_t size = rows * c.toStride + 64;
        std::vector<std::uint64_t> storage(size / 8 + 1, 0x5a5a5a5a5a5a5a5aull);
        auto* to = reinterpret_cast<std::uint8_t*>(storage.data());
        std::vector<std::uint8_t> expected(to, to + size);
        for (std::size_t r = 0; r < c.rows; ++r) {
            for (std::size_t i = 0; i < c.bytes; ++i) {
                expected[c.offset + r * c.toStride + i] = from[c.offset + r * c.fromStride + i];
            }
        }
        copyRows(from.data() + c.offset, c.fromStride, to + c.offset, c.toStride, c.rows, c.bytes);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i) {
            wrong += to[i] != expected[i] ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace mistvane::v4l2
