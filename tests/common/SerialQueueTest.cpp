/*
 * Pins down how a single-threaded work queue orders, delays, refuses and drops work, and how a
 * coalescing signal built on it merges bursts into one callback. Work reaches the queue through
 * async(), sync() or after(). Gates hold an item in place so that a test can build up a backlog
 * behind it, and an empty sync() then serves as a barrier: once it returns, work queued earlier
 * has finished and its plain variables can be read.
 */
#include "common/CoalescingSignal.h"
#include "common/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mistvane {
namespace {

// A latch the test thread waits on, with a generous limit so a fault fails instead of hanging.
class Gate {
  public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m_);
        // The predicate covers a gate opened before the wait and spurious wakeups; the result is
        // false only if 10 seconds pass unopened.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(SerialQueue, RunsWorkInOrderOnOneNamedThread) {
    // Linux limits a thread name to 15 characters plus the terminator, which this name fills
    // exactly.
    SerialQueue queue("Nivette.capture");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    }
    char name[16] = {};
    // This runs behind the 100 items, so order and threads need no lock: the queue has finished
    // writing them when sync() returns.
    ASSERT_TRUE(queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); }));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_STREQ(name, "Nivette.capture");
}

TEST(SerialQueue, SyncFromOwnThreadRefusesInsteadOfDeadlocking) {
    SerialQueue queue("q");
    bool inner = false;
    bool refused = false;
    ASSERT_TRUE(queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        // Waiting here could never end, because the inner item could not start until the outer one
        // returned. sync() returns false and drops the work.
        refused = !queue.sync([&] { inner = true; });
    }));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(inner);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncFromAnotherQueueWaitsForTheWork) {
    SerialQueue work("work");
    SerialQueue input("input");
    std::atomic<int> value{0};
    ASSERT_TRUE(input.sync([&] {
        EXPECT_TRUE(work.sync([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            value = 7;
        }));
        EXPECT_EQ(value.load(), 7);  // sync returned only after the work ran
    }));
}

TEST(SerialQueue, DelayedWorkRunsByDueTimeThenSubmissionOrder) {
    SerialQueue queue("q");
    std::vector<int> order;
    Gate done;
    // Submitted out of order so that only sorting by due time gives 0, 1, 2, 3; the two 0.02 s
    // items must keep their order.
    ASSERT_TRUE(queue.after(0.06, [&] { order.push_back(3); }));
    ASSERT_TRUE(queue.after(0.02, [&] { order.push_back(1); }));
    ASSERT_TRUE(queue.after(0.02, [&] { order.push_back(2); }));
    ASSERT_TRUE(queue.async([&] { order.push_back(0); }));
    ASSERT_TRUE(queue.after(0.1, [&] { done.open(); }));
    ASSERT_TRUE(done.wait());
    // The gate opens inside the last item; this waits for that item to finish before done, which
    // it still uses, is destroyed.
    ASSERT_TRUE(queue.sync([] {}));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueue, ShutdownRunsQueuedWorkDropsDelayedWorkAndRefusesMore) {
    auto queue = std::make_unique<SerialQueue>("q");
    Gate started;
    Gate release;
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    ASSERT_TRUE(queue->async([&] {
        started.open();
        release.wait();
    }));
    ASSERT_TRUE(started.wait());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(queue->async([&] { ran++; }));
    }
    ASSERT_TRUE(queue->after(30, [&] { delayedRan = true; }));
    // shutdown() waits for the queued items, which are stuck behind the gate, so calling it on
    // this thread would hold up release.open() below.
    std::thread stopper([&] { queue->shutdown(); });
    // Gives shutdown() time to begin while the five items are still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.open();
    stopper.join();  // returns without waiting 30 s for the delayed item
    EXPECT_EQ(ran.load(), 5);
    EXPECT_FALSE(delayedRan.load());
    EXPECT_FALSE(queue->async([&] { ran++; }));
    EXPECT_FALSE(queue->sync([&] { ran++; }));
    EXPECT_FALSE(queue->after(0, [&] { ran++; }));
    queue.reset();
    // Refused work is discarded, not kept for the destructor to run.
    EXPECT_EQ(ran.load(), 5);
}

TEST(SerialQueue, QueueMayBeDestroyedFromItsOwnWork) {
    auto queue = std::make_shared<SerialQueue>("q");
    Gate done;
    // The capture below moves queue away and leaves it empty, so the call goes through a plain
    // pointer.
    SerialQueue* raw = queue.get();
    ASSERT_TRUE(raw->async([&done, q = std::move(queue)]() mutable {
        q.reset();  // last owner: the destructor runs on the queue's own thread
        done.open();
    }));
    EXPECT_TRUE(done.wait());
}

TEST(CoalescingSignal, MergesSignalsWhilePendingAndRunsOnItsQueue) {
    SerialQueue queue("Nivette.input");
    Gate blocked;
    Gate release;
    std::vector<std::uint64_t> runs;
    bool onQueue = true;
    CoalescingSignal signal(queue, [&](std::uint64_t merged) {
        // onQueue and runs are touched only by the callback until a sync() has returned, so they
        // need no lock.
        onQueue = onQueue && queue.isCurrent();
        runs.push_back(merged);
    });
    // Hold the queue so that the signals below all arrive while one run is pending.
    ASSERT_TRUE(queue.async([&] {
        blocked.open();
        release.wait();
    }));
    ASSERT_TRUE(blocked.wait());
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                signal.signal();
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    release.open();
    ASSERT_TRUE(queue.sync([] {}));
    // Four senders with 25 signals each give 100, delivered as one run, so merging loses no
    // counts.
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{100}));

    // A signal after the run schedules a new one.
    signal.signal(2);
    ASSERT_TRUE(queue.sync([] {}));
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{100, 2}));
    EXPECT_TRUE(onQueue);
}

TEST(CoalescingSignal, SignalDuringARunSchedulesOneMoreAndCancelStopsRuns) {
    SerialQueue queue("q");
    std::atomic<int> runs{0};
    CoalescingSignal* self = nullptr;
    CoalescingSignal signal(queue, [&](std::uint64_t) {
        if (runs++ == 0) {
            self->signal();  // arrives while running, not while pending
        }
    });
    // Set before the first signal, so the callback never finds it null.
    self = &signal;
    signal.signal();
    ASSERT_TRUE(queue.sync([] {}));
    // The first run queues another, which may land behind the first barrier; the second barrier is
    // certain to follow it.
    ASSERT_TRUE(queue.sync([] {}));
    EXPECT_EQ(runs.load(), 2);

    Gate blocked;
    Gate release;
    ASSERT_TRUE(queue.async([&] {
        blocked.open();
        release.wait();
    }));
    ASSERT_TRUE(blocked.wait());
    signal.signal();  // pending behind the blocker
    signal.cancel();
    release.open();
    ASSERT_TRUE(queue.sync([] {}));
    signal.signal();
    ASSERT_TRUE(queue.sync([] {}));
    // cancel() drops the pending run and makes later signals do nothing, so the count stays at 2.
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace mistvane
