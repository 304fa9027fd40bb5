#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mistvane::extension {

// The camera service's one thread of control: an epoll set of file descriptors and timerfd
// timers. Every handler runs on the thread that calls run(), one at a time, so the state they
// touch needs no locks. Handlers may add and remove descriptors and timers, their own included.
class EventLoop {
  public:
    using Id = std::uint64_t;  // 0 is never a valid id
    using FdHandler = std::function<void(std::uint32_t events)>;
    using Task = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the kernel refused the epoll or wake-up descriptors.
    bool valid() const { return epoll_ >= 0 && wake_ >= 0; }

    // Watches `fd` (not owned) for `events` (EPOLLIN, EPOLLOUT...). 0 on failure.
    Id addFd(int fd, std::uint32_t events, FdHandler handler);
    bool modifyFd(Id id, std::uint32_t events);
    void removeFd(Id id);

    // Runs `task` after `delayNs`, then every `intervalNs` if that is positive (a repeating
    // timer that falls behind runs once per wake-up, not once per missed period). 0 on failure.
    Id addTimer(std::int64_t delayNs, std::int64_t intervalNs, Task task);
    void cancelTimer(Id id);

    // Runs `task` on the loop after the current handler, in order of posting. Safe from any
    // thread.
    void post(Task task);

    // Dispatches until quit(); returns quit's code.
    int run();
    // One round: waits at most `timeoutMs` (-1 = forever) and dispatches what is ready.
    void runOnce(int timeoutMs);
    void quit(int code = 0);
    bool quitting() const { return quit_; }

  private:
    struct Watch {
        int fd = -1;
        bool timer = false;
        std::shared_ptr<FdHandler> handler;
        std::shared_ptr<Task> task;
    };
    Id addWatch(int fd, std::uint32_t events, Watch watch);
    void removeWatch(Id id);
    void runPosted();

    int epoll_ = -1;
    int wake_ = -1;
    Id nextId_ = 1;
    std::unordered_map<Id, Watch> watches_;
    std::mutex postedMutex_;
    std::vector<Task> posted_;
    bool quit_ = false;
    int code_ = 0;
};

}  // namespace mistvane::extension
