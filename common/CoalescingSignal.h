#pragma once

#include "common/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace mistvane {

// A signal whose handler runs on a SerialQueue. Signals that arrive while a handler run is
// pending are merged into that one run; a signal that arrives while the handler is already
// running schedules one more run. So a burst of readiness reports costs one handler run.
//
// `signal` is safe from any thread. After `cancel` (or destruction) no new handler run
// starts; cancel waits for a run in progress unless called from the handler's own queue, so
// never cancel from a thread that such a run is itself waiting for (for example the target of
// a `sync` inside the handler).
class CoalescingSignal {
  public:
    // The handler receives the number of signals merged into this run (at least 1).
    using Handler = std::function<void(std::uint64_t merged)>;

    // `queue` must outlive this signal.
    CoalescingSignal(SerialQueue& queue, Handler handler);
    ~CoalescingSignal();

    CoalescingSignal(const CoalescingSignal&) = delete;
    CoalescingSignal& operator=(const CoalescingSignal&) = delete;

    void signal(std::uint64_t count = 1);
    void cancel();

  private:
    struct State;
    SerialQueue& queue_;
    std::shared_ptr<State> state_;
};

}  // namespace mistvane
