#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "extension/Area.h"

namespace mistvane::extension {

// FourCC of 32-bit BGRA, the only picture format the camera carries.
inline constexpr std::uint32_t kFormatBGRA = 0x42475241;  // 'BGRA'
inline constexpr std::uint32_t kFrameWidth = 1920;
inline constexpr std::uint32_t kFrameHeight = 1080;

// A picture the service may read but never writes: the writer's shared buffer or the service's
// own white picture. The memory stays mapped for as long as any reference to the Picture lives;
// dropping the last reference hands a writer's buffer back to the writer.
struct Picture {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;  // bytes readable at data (at least stride * height)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes per row
    std::uint32_t format = 0;  // FourCC
    // The same buffer always has the same identity. The generation changes whenever its
    // content may have changed, so equal (identity, generation) means "same picture as last
    // time" and an output may reuse what it made of it.
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    // The rectangle outside which every pixel is plain white, when known (empty: all white);
    // absent means any pixel may be painted. An output copies no more than it needs.
    std::optional<Area> painted;
};

using PictureRef = std::shared_ptr<const Picture>;

// Identities from here up belong to the service's own white pictures; a writer's buffers are
// numbered from 1 and never come near.
inline constexpr std::uint64_t kWhiteIdentityBase = 1ull << 62;

inline bool isWhite(const Picture& picture) {
    return picture.identity >= kWhiteIdentityBase;
}

}  // namespace mistvane::extension
