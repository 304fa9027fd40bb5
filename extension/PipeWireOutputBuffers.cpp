#include "extension/PipeWireOutputBuffers.h"

#include <algorithm>
#include <atomic>

namespace mistvane::extension {

namespace {

// The readers change the counts from their own processes, with atomic operations.
std::atomic_ref<std::uint32_t> shared(std::uint32_t* count) {
    return std::atomic_ref<std::uint32_t>(*count);
}

}  // namespace

void PipeWireOutputBuffers::add(const void* key, std::uint32_t* count, std::int64_t nowNs) {
    remove(key);
    if (count != nullptr) {
        buffers_.push_back({key, count, nowNs});
    }
}

void PipeWireOutputBuffers::remove(const void* key) {
    std::erase_if(buffers_, [key](const Buffer& b) { return b.key == key; });
}

void PipeWireOutputBuffers::clear() {
    buffers_.clear();
    lastLeft_ = -1;
}

void PipeWireOutputBuffers::observe(std::int64_t nowNs) {
    for (Buffer& b : buffers_) {
        std::uint32_t v = shared(b.count).load();
        if (static_cast<std::int32_t>(v) < 0) {
            // Lowered once more than raised: back to free, unless a reader took it just now.
            if (shared(b.count).compare_exchange_strong(v, 0)) {
                v = 0;
            }
        }
        if (v == 0) {
            b.lastFree = nowNs;
        }
    }
}

void PipeWireOutputBuffers::readerLeft(std::int64_t nowNs) {
    lastLeft_ = nowNs;
}

std::size_t PipeWireOutputBuffers::reclaim(std::int64_t nowNs) {
    observe(nowNs);
    if (lastLeft_ < 0 || nowNs - lastLeft_ < kAbandonedNs) {
        return 0;
    }
    std::size_t opened = 0;
    for (Buffer& b : buffers_) {
        if (b.lastFree > lastLeft_) {
            continue;  // free since the reader left: whoever holds it now is alive
        }
        std::uint32_t v = shared(b.count).load();
        if (v != 0 && shared(b.count).compare_exchange_strong(v, 0)) {
            b.lastFree = nowNs;
            ++opened;
        }
    }
    return opened;
}

}  // namespace mistvane::extension
