#pragma once

namespace mistvane {

// Cores this process may run on (its affinity mask, as `taskset` or a cgroup's cpuset leave
// it), at least 1; the machine's core count only when the mask cannot be read.
int availableCores();

// How many threads the video process's pools use. One function for the product and every
// benchmark, so that what is measured is what ships.
struct ThreadCounts {
    // Inference threads of the segmentation network.
    int segmenter = 1;
    // Threads that evaluate a composed picture, the caller's included.
    int render = 1;

    static ThreadCounts forCores(int cores);
    static ThreadCounts forThisProcess() { return forCores(availableCores()); }
};

}  // namespace mistvane
