/*
 * Lets a test drive camera code on one thread: time passes, queued work runs and consume requests
 * complete only when the test calls in. The test advances the queue, whose timers and posted tasks
 * run inside that call, then reads the streams' vectors and the log's lines to see what happened.
 */
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/Log.h"
#include "extension/StreamHost.h"

namespace mistvane::extension::testing {

// A main queue whose clock moves only when the test says so.
class FakeQueue : public MainQueue {
  public:
    std::int64_t now = 1'000'000'000;

    std::int64_t nowNs() override { return now; }
    TimerId repeat(std::int64_t delayNs, std::int64_t intervalNs, Task task) override {
        const TimerId id = next_++;
        timers_[id] = {now + delayNs, intervalNs, std::move(task)};
        return id;
    }
    void cancel(TimerId timer) override { timers_.erase(timer); }
    void post(Task task) override { posted_.push_back(std::move(task)); }

    // Runs posted work, then every timer due up to `t`, in time order.
    void advanceTo(std::int64_t t) {
        runPosted();
        // The search starts over after each task, so a timer armed or cancelled by a task counts
        // at once. On equal due times the strict comparison keeps the lower id, the timer made
        // first.
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.due <= t &&
                    (due == timers_.end() || it->second.due < due->second.due)) {
                    due = it;
                }
            }
            if (due == timers_.end()) {
                break;
            }
            now = due->second.due;
            // Copied, since the task may cancel its own timer and so destroy the stored one while
            // it runs.
            auto task = due->second.task;
            if (due->second.interval > 0) {
                // Stepped from the due time, not from t: due at 100 with interval 33, an advance
                // to 170 runs it at 100, 133 and 166 and leaves it due at 199.
                due->second.due += due->second.interval;
            } else {
                timers_.erase(due);  // a one-shot timer
            }
            task();
            runPosted();
        }
        now = t;
    }
    void advanceBy(std::int64_t ns) { advanceTo(now + ns); }
    void runPosted() {
        while (!posted_.empty()) {
            auto task = std::move(posted_.front());
            // Removed before it runs; work the task posts is run by this same loop.
            posted_.pop_front();
            task();
        }
    }
    std::size_t timers() const { return timers_.size(); }

  private:
    struct Timer {
        std::int64_t due;
        std::int64_t interval;
        Task task;
    };
    TimerId next_ = 1;
    std::map<TimerId, Timer> timers_;
    std::deque<Task> posted_;
};

// A stream that records what was sent and holds consume requests until the test answers.
class FakeStream : public Stream {
  public:
    struct Sent {
        StreamSample sample;
        std::uint32_t discontinuity;
        std::int64_t hostTimeNs;
    };
    std::vector<Sent> sent;
    std::vector<ConsumeCompletion> requests;
    std::vector<std::pair<std::uint64_t, std::int64_t>> scheduled;
    std::vector<ClientRef> streaming;

    void send(const StreamSample& sample, std::uint32_t discontinuity,
              std::int64_t hostTimeNs) override {
        sent.push_back({sample, discontinuity, hostTimeNs});
    }
    void consume(const ClientRef&, ConsumeCompletion completion) override {
        requests.push_back(std::move(completion));
    }
    void scheduledOutputChanged(std::uint64_t sequence, std::int64_t hostTimeNs) override {
        scheduled.emplace_back(sequence, hostTimeNs);
    }
    std::vector<ClientRef> streamingClients() const override { return streaming; }

    // Answers the oldest outstanding request.
    void answer(ConsumeResult result) {
        // Needs an outstanding request, as front() on an empty vector is undefined. The completion
        // leaves the list before it runs because it may call consume() and append to it.
        auto completion = std::move(requests.front());
        requests.erase(requests.begin());
        completion(std::move(result));
    }
};

class RecordingLog : public Log {
  public:
    RecordingLog() : Log("extension") {}
    void write(Priority, std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

}  // namespace mistvane::extension::testing
