#include "common/ThreadCounts.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace mistvane {

int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

ThreadCounts ThreadCounts::forCores(int cores) {
    ThreadCounts counts;
    // A second inference thread saves a fraction of a millisecond on an idle machine and
    // costs far more CPU than it saves; on a busy one it waits for its partner.
    counts.segmenter = 1;
    // One render thread composes a frame in a few milliseconds, far inside the frame time; a
    // second halves that for about 15 % more CPU, worth it only where cores are to spare. On
    // a busy machine a split frame waits for its slowest part.
    counts.render = cores >= 4 ? 2 : 1;
    return counts;
}

}  // namespace mistvane
