/*
 * Moves one descriptor between owners, with -1 as the empty state, so release() leaves the
 * destructor nothing to close.
 */
#include "app/channel/Fd.h"

#include <unistd.h>

namespace mistvane::channel {

Fd::~Fd() {
    reset();
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace mistvane::channel
