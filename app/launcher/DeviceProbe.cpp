/*
 * Answers polls about the virtual device, either at once on the caller's thread or through a
 * worker thread. In the threaded form ask() keeps the callback on the owner's side, sets question_
 * under the mutex and writes to the eventfd. run() then wakes, looks the device up and posts the
 * facts back, and answered() calls the callback. The mutex guards only the two flags, because the
 * callbacks never leave the owner's thread.
 */
#include "app/launcher/DeviceProbe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QMetaObject>

#include <cstdint>
#include <utility>

namespace mistvane {

DeviceFacts DeviceProbe::look(Sink& detector) {
    DeviceFacts facts;
    facts.device = detector.find(Sink::uid);
    facts.running = facts.device && detector.running(*facts.device);
    return facts;
}

InlineDeviceProbe::InlineDeviceProbe(CameraSystem& cameras) : detector_(cameras) {}

bool InlineDeviceProbe::ask(Answer answer) {
    answer(look(detector_));
    return true;
}

ThreadedDeviceProbe::ThreadedDeviceProbe(std::unique_ptr<CameraSystem> cameras, Readers readers)
    : readers_(std::move(readers)),
      cameras_(std::move(cameras)),
      detector_(std::make_unique<Sink>(*cameras_)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Runs inside the space's own calls on the thread: only posts.
    cameras_->setReadersHandler([this](const std::vector<std::string>& names) {
        QMetaObject::invokeMethod(
            &context_,
            [this, names] {
                if (readers_) {
                    readers_(names);
                }
            },
            Qt::QueuedConnection);
    });
    // Started last, when the handler is set and the members the loop uses exist.
    thread_ = std::thread([this] { run(); });
}

ThreadedDeviceProbe::~ThreadedDeviceProbe() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread polls wake_ until it returns, so the descriptor may be closed only after the
    // join.
    thread_.join();
    ::close(wake_);
}

bool ThreadedDeviceProbe::ask(Answer answer) {
    if (open_) {
        // A third question replaces the second, whose callback then never runs.
        waiting_ = std::move(answer);
        return false;
    }
    open_ = std::move(answer);
    {
        std::lock_guard lock(mutex_);
        question_ = true;  // the answer itself stays on this side
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return true;
}

void ThreadedDeviceProbe::answered(const DeviceFacts& facts) {
    // Both callbacks are moved out before done runs, so done may call ask() again: if a waiting
    // question has just become open_, the new one waits in turn.
    Answer done = std::move(open_);
    open_ = nullptr;
    if (waiting_) {
        Answer next = std::move(waiting_);
        waiting_ = nullptr;
        ask(std::move(next));
    }
    if (done) {
        done(facts);
    }
}

void ThreadedDeviceProbe::run() {
    for (;;) {
        // The notice descriptor changes with each connection; only this thread changes it.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {cameras_->noticeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;  // interrupted
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
            bool asked = false;
            {
                std::lock_guard lock(mutex_);
                if (stop_) {
                    return;
                }
                // Taken and cleared under one lock, so a question set after this point brings its
                // own wake-up.
                asked = question_;
                question_ = false;
            }
            if (asked) {
                const DeviceFacts facts = look(*detector_);
                QMetaObject::invokeMethod(
                    &context_, [this, facts] { answered(facts); }, Qt::QueuedConnection);
            }
        }
        // poll skips a negative descriptor, so a space without a connection simply brings no
        // notices.
        if (fds[1].fd >= 0 && fds[1].revents != 0) {
            cameras_->readNotices();
        }
    }
}

}  // namespace mistvane
