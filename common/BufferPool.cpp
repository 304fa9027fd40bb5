/*
 * Hands out reusable pixel buffers and takes them back through the deleter of the shared_ptr it
 * returns. acquire() pops a returned buffer or builds a new one; when the last holder lets go, the
 * deleter pushes it onto the free list. Both ends meet in State under its mutex, and deleters hold
 * State only weakly, so a buffer may outlive the pool.
 */
#include "common/BufferPool.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace mistvane {

struct BufferPool::State {
    std::mutex mutex;
    std::vector<std::unique_ptr<PixelBuffer>> free;
    int allocated = 0;
    int inUse = 0;
};

namespace {

std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

BufferPool::Allocator BufferPool::memfdAllocator() {
    return [](std::size_t bytes) { return SharedMemory::create("mistvane-frame", bytes); };
}

BufferPool::BufferPool(Allocator allocator, int width, int height, int capacity)
    : allocator_(std::move(allocator)),
      width_(width),
      height_(height),
      capacity_(capacity),
      serial_(nextSerial.fetch_add(1)),
      state_(std::make_shared<State>()) {}

BufferPool::~BufferPool() = default;

std::size_t BufferPool::stride() const {
    return PixelBuffer::rowBytes(PixelFormat::BGRA, width_, 0);
}

int BufferPool::inUse() const {
    std::lock_guard lock(state_->mutex);
    return state_->inUse;
}

int BufferPool::allocated() const {
    std::lock_guard lock(state_->mutex);
    return state_->allocated;
}

std::shared_ptr<PixelBuffer> BufferPool::acquire() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->free.empty()) {
            buffer = std::move(state_->free.back());
            state_->free.pop_back();
        } else if (state_->allocated >= capacity_ || !allocator_ ||
                   !PixelBuffer::validSize(width_, height_)) {
            return nullptr;
        } else {
            // Made under the lock: a memfd is quick, and indices stay dense 0 … capacity − 1.
            const std::size_t bytes = stride() * static_cast<std::size_t>(height_);
            std::shared_ptr<SharedMemory> memory = allocator_(bytes);
            if (!memory || memory->data() == nullptr || memory->size() < bytes ||
                !memory->writable()) {
                // Neither counter has moved yet, so a failed allocation uses up no index and the
                // next call can try again.
                return nullptr;
            }
            const int index = state_->allocated++;
            buffer.reset(new PixelBuffer(PixelFormat::BGRA, width_, height_, ColorRange::Full,
                                         {{memory->data(), stride(), memory->size()}}));
            // The planes point into this mapping, so the buffer must hold the memory for as long
            // as it lives.
            buffer->shared_ = std::move(memory);
            buffer->slot_ = PixelBuffer::PoolSlot{serial_, index};
        }
        state_->inUse++;
    }
    std::weak_ptr<State> weak = state_;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [weak](PixelBuffer* returned) {
        std::unique_ptr<PixelBuffer> owned(returned);
        // With the pool gone the lock fails, and `owned` deletes the buffer instead of returning
        // it to a list.
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->inUse--;
            state->free.push_back(std::move(owned));
        }
    });
}

}  // namespace mistvane
