#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mistvane {

// A picture read from or written to a PNG file: 8-bit samples, rows packed, top row first.
struct PngImage {
    int width = 0;
    int height = 0;
    int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
    std::vector<uint8_t> pixels;

    // Any PNG is read as RGBA (grey and palette expanded, 16-bit reduced, alpha added opaque).
    static std::optional<PngImage> read(const std::string& path, std::string& error);
    bool write(const std::string& path, std::string& error) const;
};

}  // namespace mistvane
