/*
 * Remembers when each process was first seen holding the device and counts it as a reader once
 * that is long enough ago. observe must run for time to pass here: settled and confirmAt measure
 * against the last scan, not the current time.
 */
#include "extension/v4l2/OpenerFilter.h"

#include <algorithm>

namespace mistvane::v4l2 {

std::vector<int> OpenerFilter::observe(const std::vector<int>& pids, std::int64_t nowNs) {
    std::map<int, std::int64_t> seen;
    std::vector<int> fresh;
    for (int pid : pids) {
        auto known = firstSeen_.find(pid);
        if (known == firstSeen_.end() && !seen.contains(pid)) {
            fresh.push_back(pid);
        }
        // The map is rebuilt from this scan alone, so a process missing from one scan starts its
        // settle time afresh.
        seen[pid] = known != firstSeen_.end() ? known->second : nowNs;
    }
    firstSeen_ = std::move(seen);
    lastScanNs_ = nowNs;
    readers_ = static_cast<int>(
        std::count_if(firstSeen_.begin(), firstSeen_.end(),
                      [&](const auto& entry) { return nowNs - entry.second >= settleNs_; }));
    return fresh;
}

std::optional<std::int64_t> OpenerFilter::confirmAt() const {
    std::optional<std::int64_t> earliest;
    for (const auto& [pid, first] : firstSeen_) {
        (void)pid;
        const std::int64_t due = first + settleNs_;
        // First seen at 100 ms, an opener is due at 400 ms; a scan at 400 ms counts it and ends
        // the wait.
        if (due > lastScanNs_ && (!earliest || due < *earliest)) {
            earliest = due;
        }
    }
    return earliest;
}

std::vector<int> OpenerFilter::settled() const {
    std::vector<int> pids;
    for (const auto& [pid, first] : firstSeen_) {
        if (lastScanNs_ - first >= settleNs_) {
            pids.push_back(pid);
        }
    }
    return pids;
}

void OpenerFilter::reset() {
    firstSeen_.clear();
    readers_ = 0;
}

}  // namespace mistvane::v4l2
