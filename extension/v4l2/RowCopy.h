#pragma once

#include <cstddef>
#include <cstdint>

namespace mistvane::v4l2 {

// Copies `rows` rows of `bytes` bytes each, `fromStride` and `toStride` bytes apart, into an
// output buffer a reader takes next. The destination is written with streaming stores (no
// read of its old lines, which are cold: the reader had them last) and a few rows at a time
// (on a slow memory bus one row alone keeps too few loads in flight).
void copyRows(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
              std::size_t toStride, std::size_t rows, std::size_t bytes);

}  // namespace mistvane::v4l2
