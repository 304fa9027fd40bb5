#pragma once

#include "common/PixelBuffer.h"
#include "common/SharedMemory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace mistvane {

// Output buffers: BGRA pictures in sealed memfd regions, at most `capacity` in use at once.
// A buffer handed out counts as in use until its last holder (the frame driver, the sink, the
// preview, the camera service's acknowledgement) lets go; then it returns to the pool and is
// reused. Each buffer keeps one small index for the life of the pool, so a peer can be told
// about a buffer once and referred to it by index afterwards.
//
// Thread-safe: buffers may be released on any thread. Buffers outlive the pool safely.
class BufferPool {
  public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;
    static constexpr int kCapacity = 4;

    // Makes the memory for one buffer of `bytes` bytes; absent when it cannot.
    using Allocator = std::function<std::unique_ptr<SharedMemory>(std::size_t bytes)>;
    // The default: a new sealed memfd region.
    static Allocator memfdAllocator();

    explicit BufferPool(Allocator allocator = memfdAllocator(), int width = kWidth,
                        int height = kHeight, int capacity = kCapacity);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A free buffer (old contents), or a new one while fewer than `capacity` exist. Absent
    // when `capacity` buffers are in use or the memory cannot be made (tried again next time).
    std::shared_ptr<PixelBuffer> acquire();

    int width() const { return width_; }
    int height() const { return height_; }
    int capacity() const { return capacity_; }
    std::size_t stride() const;
    // This pool's process-wide serial number, as in PixelBuffer::PoolSlot::pool.
    std::uint64_t serial() const { return serial_; }
    // Buffers handed out and not yet returned.
    int inUse() const;
    // Buffers made so far (never more than `capacity`).
    int allocated() const;

  private:
    struct State;
    Allocator allocator_;
    int width_;
    int height_;
    int capacity_;
    std::uint64_t serial_;
    std::shared_ptr<State> state_;
};

}  // namespace mistvane
