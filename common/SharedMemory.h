#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mistvane {

// A memfd region mapped into this process. Regions made here are sealed against shrinking
// and growing (and against further seals), so a peer that maps one received over a socket
// can never be cut short under its mapping. The fd can be passed with SCM_RIGHTS.
class SharedMemory {
  public:
    // Creates, sizes, seals and maps (read/write) a new region. Absent on any failure.
    static std::unique_ptr<SharedMemory> create(const std::string& name, std::size_t size);

    // Takes ownership of `fd` (closed on failure too) received from a peer, and maps it.
    // Refused unless it is sealed against shrinking and `minimumSize` to `maximumSize` bytes
    // long; the whole file is mapped. `writable` false maps it read-only.
    static std::unique_ptr<SharedMemory> adopt(int fd, std::size_t minimumSize, bool writable,
                                               std::size_t maximumSize = SIZE_MAX);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    int fd() const { return fd_; }
    std::size_t size() const { return size_; }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    bool writable() const { return writable_; }

  private:
    SharedMemory(int fd, std::size_t size, std::uint8_t* data, bool writable)
        : fd_(fd), size_(size), data_(data), writable_(writable) {}

    int fd_;
    std::size_t size_;
    std::uint8_t* data_;
    bool writable_;
};

}  // namespace mistvane
