/*
 * Finds cameras by walking the video nodes in sysfs and asking each driver, through the capture
 * kernel, what it can do. devices() wraps the facts from scan() in camera objects; scan() gathers
 * and orders the node names, and inspect() drops unsuitable nodes and fills in the facts for the
 * rest. Each descriptor is opened and closed within inspect(), so a scan leaves no device open.
 * Nothing is cached, so every call looks at the system afresh.
 */
#include "app/pipeline/linux/V4l2Discovery.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/pipeline/linux/V4l2CaptureKernel.h"

namespace fs = std::filesystem;

namespace mistvane {
namespace {

// A missing or unreadable file gives an empty string, not an error, so callers test or compare the
// result directly.
std::string readLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The size bounds the search, so a driver string that fills its whole array without a terminating
// zero is not read past its end.
std::string fixedString(const __u8* bytes, std::size_t size) {
    std::size_t n = 0;
    while (n < size && bytes[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// The pixel format a session or the raw input would ask for first.
std::optional<__u32> preferredFormat(V4l2CaptureKernel& kernel, int fd) {
    std::vector<__u32> offered;
    for (__u32 i = 0;; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The driver marks the end of its list by refusing the first index past it. Any other
        // failure also stops here and keeps the formats read so far.
        if (kernel.ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
            break;
        }
        offered.push_back(desc.pixelformat);
    }
    // Our order decides, not the driver's: a camera listing YUYV before MJPEG still gets MJPEG.
    // With none of the three on offer, the driver's first format is used.
    for (__u32 f : {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}) {
        if (std::find(offered.begin(), offered.end(), f) != offered.end()) {
            return f;
        }
    }
    if (!offered.empty()) {
        return offered.front();
    }
    return std::nullopt;
}

// 1280 x 720 when the format offers it, else its first size.
std::pair<__u32, __u32> preferredSize(V4l2CaptureKernel& kernel, int fd, __u32 format) {
    std::optional<std::pair<__u32, __u32>> first;
    for (__u32 i = 0;; ++i) {
        v4l2_frmsizeenum size{};
        size.index = i;
        size.pixel_format = format;
        if (kernel.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) {
            break;
        }
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (size.discrete.width == 1280 && size.discrete.height == 720) {
                return {1280, 720};
            }
            if (!first) {
                first = {size.discrete.width, size.discrete.height};
            }
        } else {
            // A stepwise or continuous range is described by a single entry, so this branch
            // returns at once. A range from 160 x 120 to 1920 x 1080 gives 1280 x 720; one that
            // ends at 640 x 480 gives 640 x 480.
            const auto& s = size.stepwise;
            if (s.min_width <= 1280 && s.max_width >= 1280 && s.min_height <= 720 &&
                s.max_height >= 720) {
                return {1280, 720};
            }
            return {s.max_width, s.max_height};
        }
    }
    // Reached when the driver lists no size, or only discrete ones other than 1280 x 720.
    return first.value_or(std::pair<__u32, __u32>{1280, 720});
}

// An interval is seconds per frame, so the rate is its inverse: 1/30 gives 30, and 1001/30000
// gives about 29.97. A zero numerator gives 0 instead of a division by zero.
double rate(const v4l2_fract& interval) {
    return interval.numerator == 0 ? 0 : double(interval.denominator) / interval.numerator;
}

// The rates hold for the one preferred format and size, not for every mode of the camera. The list
// is empty when the driver offers no format or no intervals.
std::vector<FrameRateRange> frameRates(V4l2CaptureKernel& kernel, int fd) {
    std::vector<FrameRateRange> ranges;
    auto format = preferredFormat(kernel, fd);
    if (!format) {
        return ranges;
    }
    auto [width, height] = preferredSize(kernel, fd, *format);
    for (__u32 i = 0;; ++i) {
        v4l2_frmivalenum ival{};
        ival.index = i;
        ival.pixel_format = *format;
        ival.width = width;
        ival.height = height;
        if (kernel.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) {
            break;
        }
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            double r = rate(ival.discrete);
            ranges.push_back({r, r});
        } else {
            // The longest interval is the lowest rate.
            ranges.push_back({rate(ival.stepwise.max), rate(ival.stepwise.min)});
            break;
        }
    }
    return ranges;
}

// The USB device folder above a node's device, if the camera sits on USB.
std::optional<fs::path> usbDevice(fs::path device) {
    std::error_code ec;
    // The node's device is usually a USB interface such as 1-2:1.0, while idVendor sits in the
    // folder above it, 1-2. Climbing stops at the file system root, which means the camera is not
    // on USB.
    for (; !device.empty() && device != device.root_path(); device = device.parent_path()) {
        if (fs::exists(device / "idVendor", ec)) {
            return device;
        }
    }
    return std::nullopt;
}

}  // namespace

V4l2Discovery::V4l2Discovery(V4l2CaptureKernel& kernel, V4l2Roots roots)
    : kernel_(kernel), roots_(std::move(roots)) {}

std::vector<std::shared_ptr<V4l2Camera>> V4l2Discovery::devices() const {
    std::vector<std::shared_ptr<V4l2Camera>> cameras;
    for (auto& facts : scan()) {
        cameras.push_back(std::make_shared<V4l2Camera>(std::move(facts), kernel_));
    }
    return cameras;
}

std::vector<V4l2CameraFacts> V4l2Discovery::scan() const {
    std::vector<std::string> nodes;
    std::error_code ec;
    // Passing the error code makes a missing class folder read as empty, giving no cameras instead
    // of an exception.
    for (const auto& entry : fs::directory_iterator(roots_.sysClass, ec)) {
        auto name = entry.path().filename().string();
        if (name.rfind("video", 0) == 0) {
            nodes.push_back(name);
        }
    }
    // videoN in numeric order, so the list reads the same every time.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
        // Shorter names sort first, which puts video2 before video10; plain string order would
        // reverse them.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<V4l2CameraFacts> found;
    for (const auto& node : nodes) {
        if (auto facts = inspect(node)) {
            found.push_back(std::move(*facts));
        }
    }
    return found;
}

std::optional<V4l2CameraFacts> V4l2Discovery::inspect(const std::string& node) const {
    const fs::path sys = fs::path(roots_.sysClass) / node;
    const std::string devnode = roots_.dev + "/" + node;
    std::error_code ec;
    // Resolving the link gives the real place in the device tree, which the virtual test, the USB
    // search and the fallback ID below all depend on. A node without a device link fails here and
    // is skipped.
    fs::path device = fs::canonical(sys / "device", ec);
    if (ec || device.string().find("/devices/virtual/") != std::string::npos) {
        return std::nullopt;
    }

    V4l2CameraFacts facts;
    facts.name = readLine(sys / "name");
    int fd = kernel_.open(devnode.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        v4l2_capability cap{};
        bool ok = kernel_.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        // The capabilities field covers the whole physical device, device_caps this node alone.
        // Without the choice, a webcam's metadata node would pass as a capture node.
        __u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        std::string driver = fixedString(cap.driver, sizeof cap.driver);
        // The structure was zeroed before the query, so its fields are readable even when the call
        // failed.
        if (!ok || !(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING) ||
            driver == "v4l2 loopback") {
            kernel_.close(fd);
            return std::nullopt;
        }
        std::string card = fixedString(cap.card, sizeof cap.card);
        if (!card.empty()) {
            facts.name = card;
        }
        facts.rates = frameRates(kernel_, fd);
        kernel_.close(fd);
    } else if (errno == EACCES || errno == EPERM) {
        // Not ours to open: list the capture node itself (index 0) so the user learns that
        // access is denied, not that there is no camera.
        if (readLine(sys / "index") != "0") {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }

    if (auto usb = usbDevice(device)) {
        facts.transport = kTransportUSB;
        // A missing or different removable value counts as external; only "fixed" marks a USB
        // camera as built in.
        facts.type = readLine(*usb / "removable") == "fixed" ? DeviceType::builtInWideAngleCamera
                                                             : DeviceType::external;
    } else {
        facts.transport = kTransportBuiltIn;
        facts.type = DeviceType::builtInWideAngleCamera;
    }
    if (facts.name.empty()) {
        facts.name = node;
    }

    const fs::path link = stableLink(devnode);
    if (!link.empty()) {
        // The link's name serves as the ID because videoN numbers can change between boots or
        // replugging.
        facts.uniqueID = link.filename().string();
        facts.path = link.string();
    } else {
        // No udev links (a container, a minimal system): the bus position is just as stable.
        std::string rel = device.string();
        auto at = rel.find("/devices/");
        // Nine is the length of "/devices/". With index 0, /sys/devices/pci0/usb1/1-2/1-2:1.0
        // becomes pci0-usb1-1-2-1-2:1.0-video-index0.
        rel = at == std::string::npos ? rel : rel.substr(at + 9);
        std::replace(rel.begin(), rel.end(), '/', '-');
        std::string index = readLine(sys / "index");
        facts.uniqueID = rel + "-video-index" + (index.empty() ? "0" : index);
        facts.path = devnode;
    }
    return facts;
}

std::filesystem::path V4l2Discovery::stableLink(const std::string& devnode) const {
    std::error_code ec;
    // Both sides are resolved before comparing, so a relative udev link such as ../../video0
    // matches the node it leads to.
    const fs::path target = fs::weakly_canonical(devnode, ec);
    for (const char* folder : {"by-id", "by-path"}) {
        fs::path links = fs::path(roots_.dev) / "v4l" / folder;
        std::vector<fs::path> matches;
        for (const auto& entry : fs::directory_iterator(links, ec)) {
            std::error_code e2;
            if (fs::weakly_canonical(entry.path(), e2) == target && !e2) {
                matches.push_back(entry.path());
            }
        }
        if (!matches.empty()) {
            // Directory order is unspecified; sorting picks the same link each time when several
            // lead to one node, which keeps the unique ID steady.
            std::sort(matches.begin(), matches.end());
            return matches.front();
        }
    }
    return {};
}

}  // namespace mistvane
