#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/Log.h"
#include "extension/Port.h"
#include "extension/StreamHost.h"

namespace mistvane::extension {

// The virtual camera device: owns the source port (`output`, read by applications) and the
// sink port (`input`, written by the video process). While the source stream runs it ticks 30
// times a second, forwarding the authorized writer's frames that pass its checks, re-stamped,
// and white when nothing fresh came for 200 ms. The clock's phase follows the writer: when a
// frame had waited for its tick, the next tick comes a little sooner, so ticks settle just
// before the writer's frames arrive and a frame leaves as it comes in. Main queue only.
class Camera : public std::enable_shared_from_this<Camera> {
  public:
    static constexpr std::int64_t kTickNs = kFrameDurationNs;
    static constexpr std::int64_t kKeepAliveNs = 200'000'000;
    static constexpr std::int64_t kMaxAgeNs = 200'000'000;  // 1/5 s
    // Following the writer: a frame that waited at least kSettledNs moves the next tick
    // sooner by its wait plus kLeadNs, at most kPhaseStepNs per tick.
    static constexpr std::int64_t kSettledNs = 1'000'000;
    static constexpr std::int64_t kLeadNs = 1'000'000;
    static constexpr std::int64_t kPhaseStepNs = 2'000'000;

    // Device identity.
    static constexpr const char* kName = "Mistvane";
    static constexpr const char* kModel = "Mistvane";
    static constexpr std::uint32_t kTransportVirtual = 0x76697274;  // 'virt'

    static std::shared_ptr<Camera> create(MainQueue& queue, Log& log, WriterPolicy policy);

    Port& output() { return *output_; }
    Port& input() { return *input_; }

    void start();
    void stop();
    void resetWriter();

    // Observed state, for the host's bookkeeping and for tests.
    bool running() const { return timer_ != 0; }
    bool pending() const { return pending_; }
    std::int64_t generation() const { return generation_; }
    std::optional<std::int64_t> opened() const { return opened_; }
    std::optional<std::int64_t> lastAccepted() const { return lastAccepted_; }
    bool hasWhite() const { return white_ != nullptr; }

  private:
    Camera(MainQueue& queue, Log& log, WriterPolicy policy);
    void schedule(std::int64_t due);
    void tick();
    void followWriter(std::int64_t waitedNs);
    void sendWhite(std::int64_t now);
    void completed(std::int64_t g, ConsumeResult result);

    MainQueue& queue_;
    Log& log_;
    WriterPolicy policy_;
    std::unique_ptr<Port> output_;
    std::unique_ptr<Port> input_;
    MainQueue::TimerId timer_ = 0;
    std::int64_t generation_ = 0;
    bool pending_ = false;
    std::optional<std::int64_t> lastFrame_;
    std::optional<std::int64_t> opened_;
    std::optional<std::int64_t> lastAccepted_;
    PictureRef white_;
    std::int64_t nextTickNs_ = 0;  // when the timer fires next
    std::int64_t advanceNs_ = 0;   // how far ticks run ahead of the free-running clock
};

}  // namespace mistvane::extension
