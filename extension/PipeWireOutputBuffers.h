#pragma once

#include <cstdint>
#include <vector>

namespace mistvane::extension {

// The hold counts of the PipeWire node's buffers. Each buffer carries a count in memory shared
// with every reader: a reader raises it while it holds the buffer, and the node writes only
// into buffers nobody holds. A reader that is killed never lowers its count, so the buffers it
// held would stay closed to the node for as long as the node runs, and once all are closed the
// readers still there get nothing. A buffer not seen free since before a reader left, and
// still held kAbandonedNs after it left (a reader keeps a buffer a frame or two), is taken as
// abandoned: its count is cleared. A count lowered below zero (a live reader letting go of a
// buffer cleared under it) is set back to zero.
class PipeWireOutputBuffers {
  public:
    static constexpr std::int64_t kAbandonedNs = 300'000'000;

    // `count` is the buffer's shared hold count; `key` names the buffer.
    void add(const void* key, std::uint32_t* count, std::int64_t nowNs);
    void remove(const void* key);
    void clear();
    std::size_t size() const { return buffers_.size(); }

    // Notes which buffers are held, and since when.
    void observe(std::int64_t nowNs);
    // A reader's link to the node went away.
    void readerLeft(std::int64_t nowNs);
    // Clears the abandoned holds; how many buffers were opened again.
    std::size_t reclaim(std::int64_t nowNs);

  private:
    struct Buffer {
        const void* key = nullptr;
        std::uint32_t* count = nullptr;
        std::int64_t lastFree = 0;  // when it was last seen free
    };
    std::vector<Buffer> buffers_;
    std::int64_t lastLeft_ = -1;
};

}  // namespace mistvane::extension
