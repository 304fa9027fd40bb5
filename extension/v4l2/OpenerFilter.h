#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace mistvane::v4l2 {

// Decides which processes holding the device open are readers, from periodic scans of the
// openers. An opener counts once it has been seen open across at least `settle` (apps that
// enumerate cameras open each device for a moment and close it again).
class OpenerFilter {
  public:
    static constexpr std::int64_t kSettleNs = 300'000'000;

    explicit OpenerFilter(std::int64_t settleNs = kSettleNs) : settleNs_(settleNs) {}

    // One scan at `nowNs` (monotonic) that found `pids` open; returns those it saw first.
    std::vector<int> observe(const std::vector<int>& pids, std::int64_t nowNs);
    // Settled openers present at the last scan.
    int readers() const { return readers_; }
    std::vector<int> settled() const;
    // When a new opener's settle time ends and another scan should confirm it; absent when
    // no opener is waiting.
    std::optional<std::int64_t> confirmAt() const;
    void reset();

  private:
    std::int64_t settleNs_;
    std::map<int, std::int64_t> firstSeen_;
    std::int64_t lastScanNs_ = 0;
    int readers_ = 0;
};

}  // namespace mistvane::v4l2
