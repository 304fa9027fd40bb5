#include "common/ThreadCounts.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace mistvane {
namespace {

// The counts follow the cores this process may use, not the machine's: pinned to one core
// (as `taskset -c 0` leaves a process), everything runs on one thread.
TEST(ThreadCounts, FollowTheAffinityMaskNotTheMachine) {
    int cores = 0;
    ThreadCounts counts;
    std::thread pinned([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set)) {
            ++first;
        }
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        cores = availableCores();
        counts = ThreadCounts::forThisProcess();
    });
    pinned.join();
    EXPECT_EQ(cores, 1);
    EXPECT_EQ(counts.segmenter, 1);
    EXPECT_EQ(counts.render, 1);
}

}  // namespace
}  // namespace mistvane
