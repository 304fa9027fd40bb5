#pragma once

#include <array>
#include <cstddef>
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
// and white when nothing fresh came for 200 ms. The clock's phase follows the writer: ticks
// move, a little at a time, until the latest of the writer's recent frames comes in just
// before its tick. Frames then leave on a steady beat however unevenly the writer's frames
// arrive (a frame with a new mask is later than one without), and a steady writer's frames
// leave as they come in. Main queue only.
class Camera : public std::enable_shared_from_this<Camera> {
  public:
    static constexpr std::int64_t kTickNs = kFrameDurationNs;
    static constexpr std::int64_t kKeepAliveNs = 200'000'000;
    static constexpr std::int64_t kMaxAgeNs = 200'000'000;  // 1/5 s
    // Following the writer: over the last kPhaseFrames frames, the latest should come between
    // kLeadNs and 0 before its tick (it is aimed at kLeadNs / 2); ticks move later at once,
    // and sooner by at most kPhaseStepNs each. A steady writer's frames then wait less than
    // kSettledNs.
    static constexpr std::int64_t kSettledNs = 1'000'000;
    static constexpr std::int64_t kLeadNs = 1'000'000;
    static constexpr std::int64_t kPhaseStepNs = 2'000'000;
    static constexpr std::size_t kPhaseFrames = 60;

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
    void followWriter(std::int64_t lateNs);
    void forgetPhase();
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
    std::int64_t nextTickNs_ = 0;   // when the timer fires next
    std::int64_t advanceNs_ = 0;    // how far ticks run ahead of the free-running clock
    std::int64_t requestedNs_ = 0;  // when the outstanding request was made
    // How long after the tick that asked for it each recent frame came in (negative: before).
    std::array<std::int64_t, kPhaseFrames> lateness_{};
    std::size_t latenessCount_ = 0;
    std::size_t latenessNext_ = 0;
};

}  // namespace mistvane::extension
