#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/linux/V4l2Camera.h"

namespace mistvane {

class V4l2CaptureKernel;

// Where the kernel and udev publish video nodes; tests point these at a folder of their own.
struct V4l2Roots {
    std::string sysClass = "/sys/class/video4linux";
    std::string dev = "/dev";
};

// Lists the usable capture cameras: capture-capable streaming nodes only (no metadata nodes),
// never a virtual device such as a v4l2loopback camera.
class V4l2Discovery {
  public:
    explicit V4l2Discovery(V4l2CaptureKernel& kernel, V4l2Roots roots = {});

    std::vector<V4l2CameraFacts> scan() const;
    std::vector<std::shared_ptr<V4l2Camera>> devices() const;

  private:
    std::optional<V4l2CameraFacts> inspect(const std::string& node) const;
    // The udev by-id (else by-path) link to the node; empty when udev made none.
    std::filesystem::path stableLink(const std::string& devnode) const;

    V4l2CaptureKernel& kernel_;
    V4l2Roots roots_;
};

}  // namespace mistvane
