/*
 * Drives the loopback output from event-loop callbacks and passes it frames. Each wake-up, device
 * event or open notice goes to `output_` first; `rearm()` then brings the timer and the two
 * descriptor watches in line with what it asks for next. `send()` drops unsuitable pictures,
 * numbers changes of content and rearms only when a descriptor differs from the watched one.
 */
#include "extension/v4l2/V4l2Output.h"

#include "common/HostClock.h"

#include <sys/epoll.h>

#include <algorithm>

namespace mistvane::v4l2 {

V4l2Output::V4l2Output(extension::EventLoop& loop, std::unique_ptr<V4l2OutputKernel> kernel,
                       LoopbackFormat format, LoopbackOutput::Log log)
    : loop_(loop), kernel_(std::move(kernel)), output_(*kernel_, format, std::move(log)) {
    output_.setChangeHandler([this] { notifyChanged(); });
}

// The loop's callbacks capture `this`, so they are withdrawn before the members go.
V4l2Output::~V4l2Output() {
    if (timer_ != 0) {
        loop_.cancelTimer(timer_);
    }
    if (watch_ != 0) {
        loop_.removeFd(watch_);
    }
    if (openWatch_ != 0) {
        loop_.removeFd(openWatch_);
    }
}

void V4l2Output::start() {
    run();
}

void V4l2Output::run() {
    output_.poll(HostClock::nanoseconds());
    rearm();
}

void V4l2Output::rearm() {
    if (timer_ != 0) {
        loop_.cancelTimer(timer_);
        timer_ = 0;
    }
    if (auto wake = output_.nextWakeNs()) {
        // A wake time already past still gives a positive delay: 300 ns late becomes 1.
        const std::int64_t delay = std::max<std::int64_t>(*wake - HostClock::nanoseconds(), 1);
        timer_ = loop_.addTimer(delay, 0, [this] {
            // Cleared first, so that `rearm()` does not cancel the timer that has just fired.
            timer_ = 0;
            run();
        });
    }
    const int fd = output_.eventFd();
    // An unchanged descriptor keeps its watch; -1 leaves none.
    if (fd != watchedFd_) {
        if (watch_ != 0) {
            loop_.removeFd(watch_);
            watch_ = 0;
        }
        watchedFd_ = fd;
        if (fd >= 0) {
            // Reader events arrive as an exceptional condition on the writer's descriptor.
            watch_ = loop_.addFd(fd, EPOLLPRI, [this](std::uint32_t) {
                output_.onDeviceEvent();
                rearm();
            });
        }
    }
    const int openFd = output_.openWatchFd();
    if (openFd != watchedOpenFd_) {
        if (openWatch_ != 0) {
            loop_.removeFd(openWatch_);
            openWatch_ = 0;
        }
        watchedOpenFd_ = openFd;
        if (openFd >= 0) {
            // Someone opened the device: look at once rather than at the next second's scan.
            openWatch_ = loop_.addFd(openFd, EPOLLIN, [this](std::uint32_t) {
                output_.onOpened(HostClock::nanoseconds());
                rearm();
            });
        }
    }
}

void V4l2Output::send(const extension::OutputFrame& frame) {
    const extension::Picture* picture = frame.picture.get();
    // The stride and size checks keep every row of the frame within the picture's data.
    if (picture == nullptr || picture->format != extension::kFormatBGRA ||
        picture->width != extension::kFrameWidth || picture->height != extension::kFrameHeight ||
        picture->stride < picture->width * 4 ||
        picture->size < std::size_t{picture->stride} * picture->height) {
        return;
    }
    const std::pair<std::uint64_t, std::uint64_t> id{picture->identity, picture->generation};
    // Only the previous picture is compared: A, A, B, A get keys 1, 1, 2, 3.
    if (lastPicture_ != id) {
        lastPicture_ = id;
        ++key_;
    }
    output_.send(picture->data, picture->stride, key_, picture->painted);
    // A write fault detaches the device: the descriptor watches must follow.
    if (output_.eventFd() != watchedFd_ || output_.openWatchFd() != watchedOpenFd_) {
        rearm();
    }
}

}  // namespace mistvane::v4l2
