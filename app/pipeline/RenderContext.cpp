/*
 * Runs one job at a time over a fixed set of workers plus the calling thread. The caller publishes
 * a job by advancing a generation counter, all threads then claim chunks of rows from a shared
 * index, and the caller waits until every worker has checked out. Both sides poll briefly before
 * sleeping on a condition variable.
 */
#include "app/pipeline/RenderContext.h"

#include "common/HostClock.h"
#include "common/ThreadCounts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace mistvane {

namespace {

constexpr int kRowsPerChunk = 8;
// A frame's passes follow each other within microseconds: threads poll this long before they
// sleep, so a pass does not wait for a wake-up; between frames they sleep.
constexpr std::int64_t kSpinNanoseconds = 50'000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Polls `done` until it holds or the spin time is over; returns whether it holds.
template <typename Done>
bool spinUntil(Done done) {
    const std::int64_t until = HostClock::nanoseconds() + kSpinNanoseconds;
    for (int i = 0;; ++i) {
        if (done()) {
            return true;
        }
        // The clock is read on every 64th poll only, which keeps the loop quick to notice a
        // change.
        if ((i & 63) == 63 && HostClock::nanoseconds() > until) {
            return false;
        }
        relax();
    }
}

}  // namespace

struct RenderContext::State {
    int threads = 1;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable finished;
    std::atomic<std::uint64_t> generation{0};
    bool stopping = false;  // under mutex
    // The job of the current generation, written before `generation` moves on.
    const std::function<void(int, int)>* job = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    std::atomic<int> busy{0};  // workers still on the current job

    // Chunks are claimed by an atomic add, so none is handed out twice and faster threads take
    // more. With 20 rows the ranges are 0–8, 8–16 and 16–20; the next claim gets 24 and stops.
    void work() {
        for (;;) {
            const int chunk = next.fetch_add(kRowsPerChunk, std::memory_order_relaxed);
            if (chunk >= count) {
                return;
            }
            (*job)(chunk, std::min(chunk + kRowsPerChunk, count));
        }
    }

    void loop() {
        std::uint64_t seen = 0;
        for (;;) {
            if (!spinUntil([&] { return generation.load(std::memory_order_acquire) != seen; })) {
                std::unique_lock lock(mutex);
                start.wait(lock, [&] {
                    return stopping || generation.load(std::memory_order_acquire) != seen;
                });
                // Stopping is looked at only here, so a polling worker first lets its spin time
                // run out.
                if (stopping) {
                    return;
                }
            }
            seen = generation.load(std::memory_order_acquire);
            work();
            // The last worker notifies under the mutex; otherwise the signal could fall between
            // the caller's check of the count and its sleep, and be lost.
            if (busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard lock(mutex);
                finished.notify_one();
            }
        }
    }
};

int RenderContext::defaultThreads() {
    return ThreadCounts::forThisProcess().render;
}

RenderContext::RenderContext(int threads) : state_(std::make_unique<State>()) {
    state_->threads = std::clamp(threads, 1, 16);
    for (int i = 1; i < state_->threads; ++i) {
        // Workers keep a raw pointer to the state, which stays valid because the destructor joins
        // them before the state is released.
        state_->workers.emplace_back([s = state_.get()] { s->loop(); });
    }
}

RenderContext::~RenderContext() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->start.notify_all();
    for (auto& t : state_->workers) {
        t.join();
    }
}

int RenderContext::threads() const {
    return state_->threads;
}

void RenderContext::forEachRow(int count, const std::function<void(int, int)>& rows) {
    if (count <= 0) {
        return;
    }
    State& s = *state_;
    if (s.workers.empty() || count <= kRowsPerChunk) {
        rows(0, count);
        return;
    }
    {
        // The mutex keeps a worker from missing the new generation between its check and its
        // sleep. The generation moves last, with release order, so a worker that sees it also sees
        // the job, count and reset counters.
        std::lock_guard lock(s.mutex);
        s.job = &rows;
        s.count = count;
        s.next.store(0, std::memory_order_relaxed);
        s.busy.store(static_cast<int>(s.workers.size()), std::memory_order_relaxed);
        s.generation.fetch_add(1, std::memory_order_release);
    }
    s.start.notify_all();
    s.work();
    spinUntil([&] { return s.busy.load(std::memory_order_acquire) == 0; });
    // Waits even for workers that got no rows: a late one would otherwise read the job while the
    // next call replaces it.
    std::unique_lock lock(s.mutex);
    s.finished.wait(lock, [&] { return s.busy.load(std::memory_order_acquire) == 0; });
    s.job = nullptr;
}

}  // namespace mistvane
