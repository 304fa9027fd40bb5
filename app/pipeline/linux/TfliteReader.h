#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/pipeline/linux/ModelGraph.h"

namespace mistvane {

// Reads a TensorFlow Lite flatbuffer into a ModelGraph. Every offset, length and shape is
// checked against the file before use: a truncated, hostile or foreign file is refused with a
// reason, never read past its end. Only the float operators of the segmentation network are
// accepted; any other operator refuses the file.
class TfliteReader {
  public:
    static std::optional<ModelGraph> read(std::span<const std::uint8_t> bytes, std::string& error);
    static std::optional<ModelGraph> readFile(const std::string& path, std::string& error);

    // Files above this size are refused before reading.
    static constexpr std::size_t kMaxFileBytes = 64u << 20;
};

}  // namespace mistvane
