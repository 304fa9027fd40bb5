#pragma once

#include <atomic>

#include "app/channel/Fd.h"

namespace mistvane::channel {

// Wakes a reader thread that blocks in poll() so that its owner can join it.
class StopSignal {
  public:
    StopSignal();

    void raise();
    bool raised() const { return raised_.load(); }
    // Descriptor that becomes readable once raised, or -1 when none could be made.
    int fd() const { return fd_.get(); }
    // poll() timeout: forever with a descriptor, else short so the flag is seen.
    int pollTimeout() const { return fd_ ? -1 : 100; }

  private:
    Fd fd_;
    std::atomic<bool> raised_{false};
};

}  // namespace mistvane::channel
