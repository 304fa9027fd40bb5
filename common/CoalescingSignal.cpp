#include "common/CoalescingSignal.h"

#include <mutex>
#include <utility>

namespace mistvane {

struct CoalescingSignal::State {
    std::mutex mutex;    // guards the fields below
    std::mutex running;  // held while the handler runs, so cancel can wait for it
    Handler handler;
    std::uint64_t count = 0;
    bool pending = false;
    bool cancelled = false;
};

CoalescingSignal::CoalescingSignal(SerialQueue& queue, Handler handler)
    : queue_(queue), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

CoalescingSignal::~CoalescingSignal() {
    cancel();
}

void CoalescingSignal::signal(std::uint64_t count) {
    if (count == 0) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) {
            return;
        }
        state_->count += count;
        if (state_->pending) {
            return;
        }
        state_->pending = true;
    }
    // The run holds the state, not this object, so a late run after cancel does nothing.
    const bool queued = queue_.async([state = state_] {
        std::lock_guard running(state->running);
        std::uint64_t merged = 0;
        {
            std::lock_guard lock(state->mutex);
            state->pending = false;
            if (state->cancelled) {
                return;
            }
            merged = state->count;
            state->count = 0;
        }
        state->handler(merged);
    });
    if (!queued) {
        std::lock_guard lock(state_->mutex);
        state_->pending = false;
        state_->count = 0;
    }
}

void CoalescingSignal::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    if (!queue_.isCurrent()) {
        // Wait for a handler run in progress to finish.
        std::lock_guard running(state_->running);
    }
}

}  // namespace mistvane
