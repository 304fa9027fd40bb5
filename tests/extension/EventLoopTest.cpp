#include "extension/EventLoop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace mistvane::extension {
namespace {

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(EventLoop, TimersPostsAndDescriptorsRunInOrderOnTheLoop) {
    EventLoop loop;
    ASSERT_TRUE(loop.valid());
    std::vector<std::string> seen;
    int ticks = 0;
    std::int64_t tickedAt = 0;
    std::int64_t onceAt = 0;
    // Each step sets up the next, so the order holds however late a busy machine runs the
    // loop; a timer is never early.
    EventLoop::Id repeating = 0;
    repeating = loop.addTimer(0, 1'000'000, [&] {
        if (++ticks != 3) {
            return;
        }
        loop.cancelTimer(repeating);  // a timer may cancel itself
        seen.push_back("ticked");
        tickedAt = monotonicNs();
        loop.addTimer(20'000'000, 0, [&] {
            onceAt = monotonicNs();
            seen.push_back("once");
            loop.post([&] {
                seen.push_back("posted");
                // Time enough for a cancelled timer to show if it still ran.
                loop.addTimer(5'000'000, 0, [&] { loop.quit(7); });
            });
        });
    });
    ASSERT_NE(repeating, 0u);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EventLoop::Id watch = 0;
    watch = loop.addFd(fds[0], EPOLLIN, [&](std::uint32_t) {
        char c;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        seen.push_back(std::string("read ") + c);
        loop.removeFd(watch);
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"read x", "ticked", "once", "posted"}));
    EXPECT_GE(onceAt - tickedAt, 20'000'000);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, CancelledTimerNeverRuns) {
    EventLoop loop;
    bool ran = false;
    const auto id = loop.addTimer(1'000'000, 0, [&] { ran = true; });
    loop.cancelTimer(id);
    loop.addTimer(10'000'000, 0, [&] { loop.quit(); });
    loop.run();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mistvane::extension
