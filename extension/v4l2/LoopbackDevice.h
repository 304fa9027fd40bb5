#pragma once

#include "extension/v4l2/FrameConverter.h"
#include "extension/v4l2/V4l2OutputKernel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mistvane::v4l2 {

// What a device operation came to.
enum class DeviceStatus : std::uint8_t {
    Ok,
    Missing,  // no such device (any more): module unloaded, node gone
    Busy,     // another writer holds the device, or it is in use in a way that excludes us
    Refused,  // the device does not take or keep our format
    Failed,   // any other error
};

// The card label and driver that identify our loopback device.
inline constexpr const char* kLoopbackCard = "Mistvane";
// (v4l2loopback reports its driver name with a space.)
inline constexpr const char* kLoopbackDriver = "v4l2 loopback";

// The first device node whose card is "Mistvane" and whose driver is v4l2loopback.
std::optional<std::string> findLoopbackDevice(V4l2OutputKernel& kernel);

// The writer side of one v4l2loopback device: opened as writer, 1920 × 1080 at 30/1 in our
// layout, mmap streaming. Attaching writes one white frame and starts streaming, which with
// exclusive_caps=1 is what makes the device a capture device for every app. Frames are queued
// into the device's buffers in turn (mmap, never write()).
class LoopbackDevice {
  public:
    // v4l2loopback's default max_buffers; more breaks some readers.
    static constexpr unsigned kBuffers = 2;

    LoopbackDevice(V4l2OutputKernel& kernel, LoopbackFormat format);
    ~LoopbackDevice();
    LoopbackDevice(const LoopbackDevice&) = delete;
    LoopbackDevice& operator=(const LoopbackDevice&) = delete;

    DeviceStatus attach(const std::string& path);
    void detach();
    bool attached() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Why the last operation failed, for the log.
    const std::string& problem() const { return problem_; }

    // Follows the driver's count of streaming readers, where the module has that event
    // (v4l2loopback 0.13 and later). False when it has not.
    bool subscribeReaderEvents();
    // Takes every queued reader event; the newest count, absent when none was queued.
    std::optional<std::uint32_t> takeReaderEvents();

    // Still there, still in our format.
    DeviceStatus check();
    // Queues one frame (frameSize bytes in our layout). `key` names its content: a buffer
    // that already holds that content is queued again without copying. `painted` is the area
    // outside which the frame is white (absent: unknown): a buffer gets only that and the area
    // of what it held before.
    DeviceStatus write(const std::uint8_t* frame, std::uint64_t key,
                       const std::optional<extension::Area>& painted = std::nullopt);

    // Copies into device buffers so far (for measurements and tests).
    std::uint64_t copies() const { return copies_; }

  private:
    struct Mapping {
        void* address = nullptr;
        std::size_t length = 0;
        std::optional<std::uint64_t> key;        // content it holds
        std::optional<extension::Area> painted;  // where it may not be white; absent: unknown
    };

    DeviceStatus fail(const char* what, int error);
    DeviceStatus configure();
    DeviceStatus queue(unsigned index, const std::uint8_t* frame, std::uint64_t key,
                       const std::optional<extension::Area>& painted);

    V4l2OutputKernel& kernel_;
    LoopbackFormat format_;
    int fd_ = -1;
    std::string path_;
    std::string problem_;
    std::vector<Mapping> buffers_;
    bool streaming_ = false;
    unsigned next_ = 0;  // buffer to fill next
    std::uint64_t copies_ = 0;
};

}  // namespace mistvane::v4l2
