/*
 * Waits on one epoll set for descriptors, timerfds and a wake-up eventfd, and runs their handlers
 * on the thread that calls runOnce. Each epoll event carries an id that is looked up in watches_,
 * so handlers can add and remove watches while a round is being worked through. post appends to a
 * list under a mutex and writes to the eventfd to end the wait; the list is drained after each
 * handler and once more at the end of the round. The mutex covers that list alone, not watches_.
 */
#include "extension/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace mistvane::extension {

namespace {
constexpr EventLoop::Id kWakeId = ~EventLoop::Id{0};

// Splits nanoseconds because timerfd_settime rejects a tv_nsec of a full second or more:
// 1'500'000'000 becomes 1 s and 500'000'000 ns.
timespec toTimespec(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}
}  // namespace

EventLoop::EventLoop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
            close(wake_);
            wake_ = -1;
        }
    }
}

EventLoop::~EventLoop() {
    // Only timer descriptors were opened here; those given to addFd stay the caller's to close.
    for (auto& [id, watch] : watches_) {
        if (watch.timer) {
            close(watch.fd);
        }
    }
    if (wake_ >= 0) {
        close(wake_);
    }
    if (epoll_ >= 0) {
        close(epoll_);
    }
}

// On failure returns 0 and leaves fd open, so addTimer closes its own timerfd.
EventLoop::Id EventLoop::addWatch(int fd, std::uint32_t events, Watch watch) {
    const Id id = nextId_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return 0;
    }
    watch.fd = fd;
    watches_.emplace(id, std::move(watch));
    return id;
}

EventLoop::Id EventLoop::addFd(int fd, std::uint32_t events, FdHandler handler) {
    if (!valid() || fd < 0 || !handler) {
        return 0;
    }
    Watch watch;
    watch.handler = std::make_shared<FdHandler>(std::move(handler));
    return addWatch(fd, events, std::move(watch));
}

bool EventLoop::modifyFd(Id id, std::uint32_t events) {
    auto it = watches_.find(id);
    if (it == watches_.end() || it->second.timer) {
        return false;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &ev) == 0;
}

void EventLoop::removeWatch(Id id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    // A caller's fd stays open after removal, so without this epoll would go on reporting it under
    // an id that is no longer in the map.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    if (it->second.timer) {
        close(it->second.fd);
    }
    watches_.erase(it);
}

void EventLoop::removeFd(Id id) {
    auto it = watches_.find(id);
    if (it != watches_.end() && !it->second.timer) {
        removeWatch(id);
    }
}

EventLoop::Id EventLoop::addTimer(std::int64_t delayNs, std::int64_t intervalNs, Task task) {
    if (!valid() || !task) {
        return 0;
    }
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    itimerspec setting{};
    // A zero it_value would disarm the timer: "now" is the smallest positive delay.
    setting.it_value = toTimespec(delayNs > 0 ? delayNs : 1);
    setting.it_interval = toTimespec(intervalNs > 0 ? intervalNs : 0);
    if (timerfd_settime(fd, 0, &setting, nullptr) != 0) {
        close(fd);
        return 0;
    }
    Watch watch;
    watch.timer = true;
    watch.task = std::make_shared<Task>(std::move(task));
    const bool repeating = intervalNs > 0;
    const Id id = addWatch(fd, EPOLLIN, std::move(watch));
    if (id == 0) {
        close(fd);
        return 0;
    }
    if (!repeating) {
        // One-shot timers remove themselves before running, so the task may re-arm freely.
        auto& w = watches_.at(id);
        auto inner = w.task;
        // The closure holds inner, and runOnce holds a reference to the closure, so erasing the
        // watch destroys neither of them while they run.
        w.task = std::make_shared<Task>([this, id, inner] {
            removeWatch(id);
            (*inner)();
        });
    }
    return id;
}

void EventLoop::cancelTimer(Id id) {
    auto it = watches_.find(id);
    if (it != watches_.end() && it->second.timer) {
        removeWatch(id);
    }
}

void EventLoop::post(Task task) {
    if (!task) {
        return;
    }
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(task));
    }
    // The eventfd adds up its writes and one read clears the sum, so three posts before a wake-up
    // cost one wake event.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void EventLoop::runPosted() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(postedMutex_);
        // Taking the whole list lets tasks run without the lock, so a task may call post itself;
        // what it posts waits for the next drain.
        tasks.swap(posted_);
    }
    for (auto& task : tasks) {
        task();
    }
}

void EventLoop::runOnce(int timeoutMs) {
    {
        std::lock_guard lock(postedMutex_);
        if (!posted_.empty()) {
            timeoutMs = 0;
        }
    }
    epoll_event events[32];
    // On failure n is -1, for instance when a signal interrupts the wait; the loop is then skipped
    // and posted tasks still run.
    const int n = epoll_wait(epoll_, events, 32, timeoutMs);
    for (int i = 0; i < n; ++i) {
        const Id id = events[i].data.u64;
        if (id == kWakeId) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto r = read(wake_, &value, sizeof value);
            continue;
        }
        auto it = watches_.find(id);
        if (it == watches_.end()) {
            continue;  // removed by an earlier handler of this round
        }
        if (it->second.timer) {
            std::uint64_t expirations = 0;
            // The read clears the timer's readiness. Intervals missed meanwhile are merged: after
            // three expirations the task still runs once.
            if (read(it->second.fd, &expirations, sizeof expirations) != sizeof expirations) {
                continue;
            }
            auto task = it->second.task;  // keeps the task alive if it cancels itself
            (*task)();
        } else {
            // A copy of the pointer, so that a handler that removes its own watch is not destroyed
            // during the call.
            auto handler = it->second.handler;
            (*handler)(events[i].events);
        }
        runPosted();
    }
    runPosted();
}

int EventLoop::run() {
    quit_ = false;
    while (!quit_) {
        runOnce(-1);
    }
    return code_;
}

void EventLoop::quit(int code) {
    code_ = code;
    quit_ = true;
    // An empty task is enough to end the unlimited wait in run, which tests quit_ again only once
    // the current round is over.
    post([] {});
}

}  // namespace mistvane::extension
