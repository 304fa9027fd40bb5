/*
 * Brings an output buffer up to date with a picture while writing as little as it can. For each
 * buffer it remembers which picture the buffer holds, where that was painted and at what address;
 * toWrite() compares this with the new picture to choose the area, and fill() copies or converts
 * that area and updates the record. cost() makes the same choice without writing.
 */
#include "extension/FrameFill.h"

#include <algorithm>

#include "extension/v4l2/RowCopy.h"

namespace mistvane::extension {

namespace {
constexpr std::uint32_t kBgraStride = kFrameWidth * 4;

// Bytes the area covers in the layout (for measurements).
std::size_t bytesOf(const std::optional<v4l2::LoopbackFormat>& layout, const Area& area) {
    // Eight pixels take 32 bytes unconverted, 16 in YUYV and 12 in the other layout. Converted
    // areas are first adjusted by chromaArea(), as neighbouring pixels share colour values.
    if (!layout) {
        return std::size_t{area.width} * area.height * 4;
    }
    const Area a = v4l2::FrameConverter::chromaArea(area);
    const std::size_t pixels = std::size_t{a.width} * a.height;
    return *layout == v4l2::LoopbackFormat::YUYV ? pixels * 2 : pixels * 3 / 2;
}
}  // namespace

FrameFill::FrameFill(std::optional<v4l2::LoopbackFormat> converted) : layout_(converted) {
    if (converted) {
        converter_.emplace(*converted);
    }
}

std::uint32_t FrameFill::stride() const {
    return layout_ ? static_cast<std::uint32_t>(v4l2::FrameConverter::bytesPerLine(*layout_))
                   : kBgraStride;
}

std::uint32_t FrameFill::frameSize() const {
    return layout_ ? static_cast<std::uint32_t>(v4l2::FrameConverter::frameSize(*layout_))
                   : kBgraStride * kFrameHeight;
}

std::optional<Area> FrameFill::toWrite(const void* id, const std::uint8_t* out, const Picture& pic,
                                       std::optional<Area>& painted) const {
    const auto held = held_.find(id);
    // The address must match too: an id now placed at other memory holds nothing known.
    const bool known = held != held_.end() && held->second.data == out;
    if (known && held->second.picture == std::make_pair(pic.identity, pic.generation)) {
        return std::nullopt;  // already there
    }
    // An area outside the picture (never from a checked writer) counts as unknown.
    painted = pic.painted;
    if (painted && (std::uint64_t{painted->x} + painted->width > kFrameWidth ||
                    std::uint64_t{painted->y} + painted->height > kFrameHeight)) {
        painted.reset();
    }
    // The old painted area matters as well as the new one, because what the previous picture left
    // there has to be overwritten.
    return toRewrite(known ? held->second.painted : std::nullopt, painted, kFrameWidth,
                     kFrameHeight);
}

std::size_t FrameFill::cost(const void* id, const std::uint8_t* out, const Picture& pic) const {
    std::optional<Area> painted;
    const auto area = toWrite(id, out, pic, painted);
    return area ? bytesOf(layout_, *area) : 0;
}

bool FrameFill::fill(const void* id, std::uint8_t* out, const Picture& pic) {
    lastBytes_ = 0;
    const bool readable = pic.data != nullptr && pic.width == kFrameWidth &&
                          pic.height == kFrameHeight && pic.stride >= kBgraStride &&
                          pic.size >= static_cast<std::size_t>(pic.stride) * kFrameHeight;
    if (out == nullptr || !readable) {
        // The record is forgotten on failure, so the next fill does not rely on old contents.
        held_.erase(id);
        return false;
    }
    const std::pair<std::uint64_t, std::uint64_t> key{pic.identity, pic.generation};
    std::optional<Area> painted;
    const auto rewrite = toWrite(id, out, pic, painted);
    if (!rewrite) {
        return true;
    }
    const Area area = *rewrite;
    bool filled = true;
    if (converter_) {
        // A picture already converted into another buffer (white, a held frame sent again) is
        // copied from there: a copy costs less than a conversion.
        const auto holder = std::find_if(held_.begin(), held_.end(), [&](const auto& h) {
            return h.second.picture == key && h.first != id && h.second.data != nullptr;
        });
        if (holder != held_.end()) {
            v4l2::FrameConverter::copyArea(*layout_, holder->second.data, out, area);
        } else {
            filled = converter_->convertInto(pic.data, pic.stride, out, area);
        }
    } else {
        // Both sides start at the area's first pixel: x of 10 is 40 bytes into the row. The
        // strides differ when the picture's rows are padded.
        v4l2::copyRows(pic.data + std::size_t{area.y} * pic.stride + std::size_t{area.x} * 4,
                       pic.stride,
                       out + std::size_t{area.y} * kBgraStride + std::size_t{area.x} * 4,
                       kBgraStride, area.height, std::size_t{area.width} * 4);
    }
    // The area may be partly written, so the buffer no longer counts as holding any known picture.
    if (!filled) {
        held_.erase(id);
        return false;
    }
    // Recorded only after the write succeeded, with the checked painted area, which is unset if it
    // lay outside the frame.
    held_[id] = Held{key, painted, out};
    ++fills_;
    lastBytes_ = bytesOf(layout_, area);
    return true;
}

}  // namespace mistvane::extension
