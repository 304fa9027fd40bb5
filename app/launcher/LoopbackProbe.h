#pragma once

#include <string>

#include "app/launcher/CameraActivation.h"

namespace mistvane {

// Reads the state of the v4l2loopback module and its "Mistvane" device from sysfs and the
// installed kernels' module lists. The roots are parameters so that a test can lay out a
// small tree; the product reads "/sys", "/lib/modules" and the running kernel's release.
struct LoopbackProbe {
    std::string sys = "/sys";
    std::string modules = "/lib/modules";
    std::string release;  // empty: the running kernel's
    std::string dev = "/dev";

    Loopback probe() const;
    // The device node of the "Mistvane" loopback device ("/dev/videoN"), empty when absent.
    std::string deviceNode() const;
    // The shell command that adds the "Mistvane" device while the module runs for another
    // program: `v4l2loopback-ctl add` where the module has its control device, else the
    // module loaded again with the other program's devices (same numbers, labels and
    // exclusive_caps) and ours after them.
    std::string addDeviceCommand() const;
};

}  // namespace mistvane
