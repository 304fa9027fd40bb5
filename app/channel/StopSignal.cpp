/*
 * Stores the flag before writing to the eventfd, so a thread woken by the descriptor already finds
 * raised() true.
 */
#include "app/channel/StopSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace mistvane::channel {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() {
    raised_.store(true);
    if (fd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
    }
}

}  // namespace mistvane::channel
