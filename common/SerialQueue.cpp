#include "common/SerialQueue.h"

#include "common/HostClock.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mistvane {

struct SerialQueue::State {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> ready;
    // Delayed work keyed by (due time in ns, submission number): earliest first, FIFO on ties.
    std::map<std::pair<std::int64_t, std::uint64_t>, Work> delayed;
    std::uint64_t submitted = 0;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
    std::mutex joinMutex;  // one joiner at a time

    void run();
};

void SerialQueue::State::run() {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex);
    for (;;) {
        const std::int64_t now = HostClock::nanoseconds();
        while (!stopping && !delayed.empty() && delayed.begin()->first.first <= now) {
            ready.push_back(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }
        if (!ready.empty()) {
            Work work = std::move(ready.front());
            ready.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // captured state is released outside the lock
            lock.lock();
            continue;
        }
        if (stopping) {
            delayed.clear();
            return;
        }
        if (delayed.empty()) {
            wake.wait(lock);
        } else {
            const std::int64_t wait = delayed.begin()->first.first - now;
            wake.wait_for(lock, std::chrono::nanoseconds(wait));
        }
    }
}

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    // The thread keeps the state alive, so a queue shut down from its own thread stays sound.
    std::unique_lock lock(state_->mutex);
    state_->thread = std::thread([state = state_] { state->run(); });
    state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    shutdown();
}

const std::string& SerialQueue::name() const {
    return state_->name;
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->threadId;
}

bool SerialQueue::async(Work work) {
    if (!work) {
        return false;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        state_->ready.push_back(std::move(work));
        // Notified under the lock: once it is released the work may run and even destroy
        // this queue, so nothing of it is touched afterwards.
        state_->wake.notify_one();
    }
    return true;
}

bool SerialQueue::sync(Work work) {
    if (!work || isCurrent()) {
        return false;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const bool queued = async([&work, done] {
        work();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    if (!queued) {
        return false;
    }
    // Queued work always runs, shutdown included, so this wait ends.
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    return true;
}

bool SerialQueue::after(double delaySeconds, Work work) {
    if (!work) {
        return false;
    }
    if (!(delaySeconds > 0)) {  // negative and NaN delays mean "as soon as possible"
        delaySeconds = 0;
    }
    const double capped = std::fmin(delaySeconds, 1e9);  // about 31 years keeps ns in range
    const std::int64_t due = HostClock::nanoseconds() + HostClock::toNanoseconds(capped);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        state_->delayed.emplace(std::make_pair(due, state_->submitted++), std::move(work));
        state_->wake.notify_one();
    }
    return true;
}

void SerialQueue::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (isCurrent()) {
        // Cannot wait for ourselves; let the thread end on its own after the current item.
        std::unique_lock join(state_->joinMutex, std::try_to_lock);
        if (join.owns_lock() && state_->thread.joinable()) {
            state_->thread.detach();
        }
        return;
    }
    std::lock_guard join(state_->joinMutex);
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

}  // namespace mistvane
