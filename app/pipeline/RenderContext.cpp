#include "app/pipeline/RenderContext.h"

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

}  // namespace

struct RenderContext::State {
    int threads = 1;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable finished;
    std::uint64_t generation = 0;
    bool stopping = false;
    // The job of the current generation.
    const std::function<void(int, int)>* job = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int busy = 0;  // workers still on the current job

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
        std::unique_lock lock(mutex);
        for (;;) {
            start.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) {
                return;
            }
            seen = generation;
            lock.unlock();
            work();
            lock.lock();
            if (--busy == 0) {
                finished.notify_one();
            }
        }
    }
};

int RenderContext::defaultThreads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 4);
}

RenderContext::RenderContext(int threads) : state_(std::make_unique<State>()) {
    state_->threads = std::clamp(threads, 1, 16);
    for (int i = 1; i < state_->threads; ++i) {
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
    if (state_->workers.empty() || count <= kRowsPerChunk) {
        rows(0, count);
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->job = &rows;
        state_->count = count;
        state_->next.store(0, std::memory_order_relaxed);
        state_->busy = static_cast<int>(state_->workers.size());
        state_->generation++;
    }
    state_->start.notify_all();
    state_->work();
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->busy == 0; });
    state_->job = nullptr;
}

}  // namespace mistvane
