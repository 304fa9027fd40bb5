#pragma once

#include "common/SharedMemory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace mistvane {

// Pixel layouts the pipeline handles.
//  NV12:          plane 0 luma, one byte per pixel; plane 1 interleaved Cb Cr at half width and
//                 half height (rounded up), so 2 × ceil(width / 2) bytes per row.
//  BGRA:          one plane, 4 bytes per pixel in the order B, G, R, A.
//  OneComponent8: one plane, one byte per pixel (person masks: 255 person, 0 background).
//  YUYV:          one plane, Y0 U Y1 V per pair of pixels, 4 × ceil(width / 2) bytes per row.
enum class PixelFormat : std::uint8_t { NV12, BGRA, OneComponent8, YUYV };

// Range of luma and chroma codes in YUV formats. Video: luma 16…235, chroma 16…240.
enum class ColorRange : std::uint8_t { Video, Full };

// A picture in memory: format, size, and per-plane data and stride (bytes from one row to the
// next, at least the plane's row size). Shared by std::shared_ptr; the memory stays valid as
// long as any holder keeps the buffer. The memory is owned by the buffer (heap or memfd) or
// borrowed from elsewhere (a V4L2 mmap buffer, a decoder) with a release callback that runs
// when the last holder lets go.
class PixelBuffer : public std::enable_shared_from_this<PixelBuffer> {
  public:
    // Largest width or height accepted anywhere.
    static constexpr int kMaxDimension = 16384;

    // Borrowed plane memory: `bytes` readable bytes from `data` (at least
    // stride × (rows − 1) + row size).
    struct Plane {
        std::uint8_t* data = nullptr;
        std::size_t stride = 0;
        std::size_t bytes = 0;
    };

    // Where a pooled buffer comes from: the pool's process-wide serial number and the
    // buffer's small, stable index in it (0 … capacity − 1).
    struct PoolSlot {
        std::uint64_t pool = 0;
        int index = 0;
        bool operator==(const PoolSlot&) const = default;
    };

    // Facts about formats.
    static int planeCount(PixelFormat format);
    // Bytes one row of `plane` needs; 0 for a plane the format does not have.
    static std::size_t rowBytes(PixelFormat format, int width, int plane);
    // Rows of `plane`; 0 for a plane the format does not have.
    static int planeRows(PixelFormat format, int height, int plane);
    static bool validSize(int width, int height);

    // A zeroed heap buffer with rows aligned to 64 bytes. Absent for sizes out of range.
    static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height,
                                               ColorRange range = ColorRange::Full);

    // Wraps memory owned elsewhere. Checks every plane against the format and size and
    // refuses (absent) what does not fit; `release` runs once when the last holder lets go
    // (also when the wrap is refused, so the caller's buffer is never lost).
    static std::shared_ptr<PixelBuffer> wrap(PixelFormat format, int width, int height,
                                             ColorRange range, std::vector<Plane> planes,
                                             std::function<void()> release = {});

    // A BGRA picture over shared memory (e.g. a region received from a peer). Absent when the
    // region is too small for `stride` × height or the stride is below 4 × width.
    static std::shared_ptr<PixelBuffer> wrapShared(std::shared_ptr<SharedMemory> memory, int width,
                                                   int height, std::size_t stride);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat format() const { return format_; }
    ColorRange range() const { return range_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return static_cast<int>(planes_.size()); }
    // Per plane; 0 / nullptr for a plane index out of range.
    std::size_t stride(int plane) const;
    int planeRows(int plane) const;
    std::uint8_t* data(int plane);
    const std::uint8_t* data(int plane) const;

    // The memfd region behind a shared buffer (fd, size); null for other buffers.
    const SharedMemory* sharedMemory() const { return shared_.get(); }
    // Set for buffers handed out by a BufferPool.
    std::optional<PoolSlot> poolSlot() const { return slot_; }

    // Read access that keeps the buffer alive while held.
    class ReadLock {
      public:
        const std::uint8_t* data(int plane) const { return buffer_->data(plane); }
        std::size_t stride(int plane) const { return buffer_->stride(plane); }
        const PixelBuffer& buffer() const { return *buffer_; }

      private:
        friend class PixelBuffer;
        explicit ReadLock(std::shared_ptr<const PixelBuffer> buffer) : buffer_(std::move(buffer)) {}
        std::shared_ptr<const PixelBuffer> buffer_;
    };
    // Absent when a plane has no memory. Needs the buffer to be held by a shared_ptr.
    std::optional<ReadLock> lockReadOnly() const;

  private:
    friend class BufferPool;
    PixelBuffer(PixelFormat format, int width, int height, ColorRange range,
                std::vector<Plane> planes);
    static bool fits(PixelFormat format, int width, int height, const std::vector<Plane>& planes);

    PixelFormat format_;
    int width_;
    int height_;
    ColorRange range_;
    std::vector<Plane> planes_;
    std::shared_ptr<void> heap_;
    std::shared_ptr<SharedMemory> shared_;
    std::function<void()> release_;
    std::optional<PoolSlot> slot_;
};

using PixelBufferPtr = std::shared_ptr<PixelBuffer>;

}  // namespace mistvane
