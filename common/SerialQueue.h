#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mistvane {

// One named thread that runs work items one at a time, in the order they were submitted.
// Each piece of state that belongs to a queue is touched only from work running on it.
//
// Shutdown is orderly: work already submitted with `async` or `sync` still runs, delayed work
// that is not yet due is dropped, later submissions are refused. The destructor shuts down.
class SerialQueue {
  public:
    using Work = std::function<void()>;

    // `name` labels the thread (the kernel keeps its first 15 bytes).
    explicit SerialQueue(std::string name);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const;

    // Queues `work` to run after everything queued before it. False once shut down.
    bool async(Work work);

    // Runs `work` on the queue and waits until it has run. Refuses (returns false, runs
    // nothing) when called from this queue's own thread, where waiting would never end, or
    // once shut down. Safe from any other thread.
    bool sync(Work work);

    // Queues `work` to run once at least `delaySeconds` have passed on the host clock.
    // Items due at the same time run in submission order. False once shut down.
    bool after(double delaySeconds, Work work);

    // True when the caller runs on this queue's thread.
    bool isCurrent() const;

    // Stops accepting work, runs what is already queued, drops pending delayed work and waits
    // for the thread to end. From the queue's own thread it returns at once and the thread
    // ends after the current item. Idempotent.
    void shutdown();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mistvane
