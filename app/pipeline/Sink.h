#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/pipeline/CameraSystem.h"
#include "common/Identifiers.h"

namespace mistvane {

// The app's client of the virtual camera: finds the device by its unique identifier, tells
// whether some application reads it, and feeds the device's sink stream with output samples.
// Not synchronised: the launcher calls it on its main thread, the video process on the
// capture queue.
class Sink {
  public:
    static constexpr std::string_view uid = ids::kDeviceUid;
    static constexpr std::string_view name = "Mistvane";
    static constexpr std::string_view waiting = "Mistvane カメラの準備待ち";
    static constexpr double kWriterWindow = 1.25;

    // `uptime` is system uptime in seconds (the host clock by default).
    explicit Sink(CameraSystem& system, std::function<double()> uptime = {});
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // The property as 32-bit values; empty on any failure.
    std::vector<std::uint32_t> ids(std::uint32_t object, std::uint32_t selector,
                                   std::uint32_t scope = cmio::kScopeGlobal);
    // The first device whose unique identifier equals `uid`, ignoring letter case.
    std::optional<std::uint32_t> find(std::string_view uid = Sink::uid);
    bool running(std::uint32_t device);
    static bool writerActive(double lastSent, double now);
    bool hasReader();
    bool start();
    bool send(const Sample& sample);
    void stop();

    bool connected() const { return queue_ != nullptr; }
    std::uint32_t device() const { return device_; }
    std::uint32_t stream() const { return stream_; }
    double lastSent() const { return lastSent_; }

  private:
    CameraSystem& system_;
    std::function<double()> uptime_;
    std::uint32_t device_ = 0;
    std::uint32_t stream_ = 0;
    std::unique_ptr<BufferQueue> queue_;
    double lastSent_ = 0;
};

}  // namespace mistvane
