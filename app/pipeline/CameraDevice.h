#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mistvane {

// Four-character transport codes as camera lists report them.
constexpr std::uint32_t fourCC(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
constexpr std::uint32_t kTransportBuiltIn = fourCC("bltn");
constexpr std::uint32_t kTransportUSB = fourCC("usb ");
constexpr std::uint32_t kTransportPCI = fourCC("pci ");

enum class DeviceType {
    // A camera that belongs to the machine: only these may use the raw input.
    builtInWideAngleCamera,
    external,
};

struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
};

// A frame duration as a fraction of a second.
struct FrameDuration {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
};

// One physical camera as discovery found it. Shared between the model and the frame driver,
// so every query is safe from any thread; configuration happens only on the driver's queue.
class CameraDevice {
  public:
    virtual ~CameraDevice() = default;

    // Stable across reboots and replugging.
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    virtual DeviceType deviceType() const = 0;
    virtual std::uint32_t transportType() const = 0;
    // Whether this process may open the camera.
    virtual bool authorized() const = 0;
    // Frame-rate ranges of the format a session would use.
    virtual std::vector<FrameRateRange> videoSupportedFrameRateRanges() const = 0;
    virtual bool lockForConfiguration() = 0;
    virtual void setActiveVideoMinFrameDuration(FrameDuration duration) = 0;
    virtual void unlockForConfiguration() = 0;
};

}  // namespace mistvane
