/*
 * Makes a new memfd or takes one over, maps the whole of it as shared memory and ties both to one
 * object. The constructor runs only after every step has succeeded, so each object holds a live
 * mapping and an open fd for its destructor to release.
 */
#include "common/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mistvane {

namespace {

std::uint8_t* map(int fd, std::size_t size, bool writable) {
    const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    // mmap signals failure with MAP_FAILED, which is not null; callers test for nullptr.
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::create(const std::string& name, std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return nullptr;
    }
    // The size must be set first, because F_SEAL_GROW would refuse to lengthen the empty file.
    // None of these seals forbids writing, so the writable mapping below still works.
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, seals) != 0) {
        close(fd);
        return nullptr;
    }
    std::uint8_t* data = map(fd, size, true);
    if (data == nullptr) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(fd, size, data, true));
}

std::unique_ptr<SharedMemory> SharedMemory::adopt(int fd, std::size_t minimumSize, bool writable,
                                                  std::size_t maximumSize) {
    if (fd < 0) {
        return nullptr;
    }
    // Negative when the fd does not support seals. Touching a mapped page past the end of a
    // shortened file raises SIGBUS, hence the demand for F_SEAL_SHRINK.
    const int seals = fcntl(fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 || st.st_size <= 0 ||
        static_cast<std::size_t>(st.st_size) < minimumSize ||
        static_cast<std::size_t>(st.st_size) > maximumSize) {
        close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::uint8_t* data = map(fd, size, writable);
    if (data == nullptr) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(fd, size, data, writable));
}

SharedMemory::~SharedMemory() {
    munmap(data_, size_);
    close(fd_);
}

}  // namespace mistvane
