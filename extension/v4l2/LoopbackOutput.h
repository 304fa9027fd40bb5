#pragma once

#include "extension/v4l2/FrameConverter.h"
#include "extension/v4l2/LoopbackDevice.h"
#include "extension/v4l2/OpenerFilter.h"
#include "extension/v4l2/V4l2OutputKernel.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mistvane::v4l2 {

// The source stream as a v4l2loopback camera: finds the "Mistvane" loopback device, stays
// attached as its writer (so exclusive_caps devices keep offering capture), follows its
// readers and writes the frames it is given while it has any. Every fault of the device
// makes it absent; it searches again every second and comes back when it can.
// Runs on the service's loop: the owner calls `poll` when `nextWakeNs` is due and
// `onDeviceEvent` when `eventFd` reports an exceptional condition (POLLPRI).
class LoopbackOutput {
  public:
    static constexpr std::int64_t kRescanNs = 1'000'000'000;

    using Log = std::function<void(std::string_view)>;

    LoopbackOutput(V4l2OutputKernel& kernel, LoopbackFormat format, Log log);
    ~LoopbackOutput();
    LoopbackOutput(const LoopbackOutput&) = delete;
    LoopbackOutput& operator=(const LoopbackOutput&) = delete;

    void poll(std::int64_t nowNs);
    void onDeviceEvent();
    std::optional<std::int64_t> nextWakeNs() const;
    // The fd to watch for reader events, -1 while there is none (detached, or the module has
    // no reader events). Changes are announced through the change handler.
    int eventFd() const;
    // The fd that becomes readable when someone opens the device (where readers are scanned
    // and the kernel tells of opens), -1 otherwise; `onOpened` when it does: the openers are
    // scanned at once instead of at the next second, then confirmed after the settle time.
    int openWatchFd() const { return device_.attached() && !events_ ? openWatch_ : -1; }
    void onOpened(std::int64_t nowNs);
    // Names of the processes reading (scanned readers only; the client-usage event has no
    // names), sorted, without repeats.
    const std::vector<std::string>& readerNames() const { return names_; }

    bool available() const { return device_.attached(); }
    bool hasReaders() const { return available() && readers_ > 0; }
    // Called whenever `available`, `hasReaders`, `eventFd`, `openWatchFd` or `readerNames`
    // changes.
    void setChangeHandler(std::function<void()> handler) { onChange_ = std::move(handler); }
    // Detail lines (verbose mode): which look first saw each opener, the open hint or the
    // once-a-second scan.
    void setDetailLog(Log log) { detail_ = std::move(log); }

    // One 1920 × 1080 BGRA picture for the readers. `key` (non-zero) names its content: the
    // same key again is the same picture re-sent, which is not converted again. `painted`:
    // the area outside which the picture is white, where known.
    void send(const std::uint8_t* bgra, std::size_t stride, std::uint64_t key,
              const std::optional<extension::Area>& painted = std::nullopt);

    const FrameConverter& converter() const { return converter_; }
    const LoopbackDevice& device() const { return device_; }
    bool usesReaderEvents() const { return events_; }

  private:
    struct Snapshot {
        bool available;
        bool readers;
        int fd;
        int openFd;
        std::vector<std::string> names;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() const {
        return {available(), hasReaders(), eventFd(), openWatchFd(), names_};
    }
    void scanOpeners(std::int64_t nowNs, const char* how);
    void closeOpenWatch();
    void announce(const Snapshot& before);
    void search(std::int64_t nowNs);
    void lost();

    V4l2OutputKernel& kernel_;
    FrameConverter converter_;
    LoopbackDevice device_;
    OpenerFilter openers_;
    Log log_;
    Log detail_;
    std::function<void()> onChange_;
    bool events_ = false;
    int readers_ = 0;
    std::optional<std::int64_t> nextScanNs_;
    std::string lastProblem_;
    int openWatch_ = -1;
    std::vector<std::string> names_;
};

}  // namespace mistvane::v4l2
