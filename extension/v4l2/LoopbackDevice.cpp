/*
 * Finds the v4l2loopback device by label and driver, sets it up as a video output and passes
 * frames to it through mapped buffers. attach opens the node, and configure agrees on the format,
 * maps the buffers, queues a white frame and starts streaming; from then on write and queue fill
 * the buffers in turn. A system call whose failure ends the session goes through fail, which
 * records the reason and detaches. A negative fd_ means detached, and the other calls check it
 * before they touch the device.
 */
#include "extension/v4l2/LoopbackDevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace mistvane::v4l2 {

namespace {

// v4l2loopback's client-usage event (0.13 and later): payload { __u32 count } of streaming
// readers.
constexpr std::uint32_t kClientUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
// Content key of the white frame written at attach; callers' keys start at 1.
constexpr std::uint64_t kWhiteKey = 0;

std::string_view text(const std::uint8_t* bytes, std::size_t size) {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    return {chars, ::strnlen(chars, size)};
}

// The driver has to match as well as the label, so a device of another driver with the same label
// is not taken.
bool isLoopback(const v4l2_capability& caps) {
    return text(caps.driver, sizeof caps.driver) == kLoopbackDriver &&
           text(caps.card, sizeof caps.card) == kLoopbackCard;
}

std::uint32_t pixelFormat(LoopbackFormat format) {
    switch (format) {
        case LoopbackFormat::YUYV:
            return V4L2_PIX_FMT_YUYV;
        case LoopbackFormat::I420:
            return V4L2_PIX_FMT_YUV420;
        case LoopbackFormat::NV12:
            return V4L2_PIX_FMT_NV12;
    }
    return V4L2_PIX_FMT_YUYV;
}

DeviceStatus statusOf(int error) {
    switch (error) {
        case ENODEV:
        case ENOENT:
        case ENXIO:
            return DeviceStatus::Missing;
        case EBUSY:
            return DeviceStatus::Busy;
        default:
            return DeviceStatus::Failed;
    }
}

}  // namespace

std::optional<std::string> findLoopbackDevice(V4l2OutputKernel& kernel) {
    for (const V4l2OutputKernel::Node& node : kernel.videoNodes()) {
        // The sysfs name is the card label: only candidates are opened, so physical cameras
        // are never woken by the search.
        if (node.name != kLoopbackCard) {
            continue;
        }
        const int fd = kernel.open(node.path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        v4l2_capability caps{};
        const bool match = kernel.ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 && isLoopback(caps);
        // Only the path is handed back, so the fd is closed on a match too; attach opens the node
        // anew and configure checks its identity again.
        kernel.close(fd);
        if (match) {
            return node.path;
        }
    }
    return std::nullopt;
}

LoopbackDevice::LoopbackDevice(V4l2OutputKernel& kernel, LoopbackFormat format)
    : kernel_(kernel), format_(format) {}

LoopbackDevice::~LoopbackDevice() {
    detach();
}

DeviceStatus LoopbackDevice::fail(const char* what, int error) {
    // detach leaves problem_ and path_ alone, so callers can still log both after the device is
    // closed.
    problem_ = std::string(what) + ": " + std::strerror(error);
    const DeviceStatus status = statusOf(error);
    detach();
    return status;
}

DeviceStatus LoopbackDevice::attach(const std::string& path) {
    detach();
    problem_.clear();
    fd_ = kernel_.open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        // Saved before anything else can change errno. With fd_ at -1 the detach inside fail does
        // nothing.
        const int error = errno;
        fd_ = -1;
        return fail("open", error);
    }
    path_ = path;
    const DeviceStatus status = configure();
    // Failures that went through fail are detached already and this call returns at once; the
    // checks in configure that only set problem_ rely on it to close the fd.
    if (status != DeviceStatus::Ok) {
        detach();
    }
    return status;
}

// The order matters: buffers are sized by the agreed format, have to be mapped before the white
// frame is written, and that frame is queued before streaming starts.
DeviceStatus LoopbackDevice::configure() {
    v4l2_capability caps{};
    if (kernel_.ioctl(fd_, VIDIOC_QUERYCAP, &caps) != 0) {
        return fail("VIDIOC_QUERYCAP", errno);
    }
    if (!isLoopback(caps)) {
        problem_ = "not the Mistvane loopback device";
        return DeviceStatus::Missing;
    }
    // With V4L2_CAP_DEVICE_CAPS set, capabilities covers the whole device and device_caps just the
    // opened node, which is what counts here.
    const std::uint32_t deviceCaps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(deviceCaps & V4L2_CAP_VIDEO_OUTPUT)) {
        // With exclusive_caps=1 the output side disappears while another writer streams.
        problem_ = "another writer streams on the device";
        return DeviceStatus::Busy;
    }

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = FrameConverter::kWidth;
    format.fmt.pix.height = FrameConverter::kHeight;
    format.fmt.pix.pixelformat = pixelFormat(format_);
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = static_cast<std::uint32_t>(FrameConverter::bytesPerLine(format_));
    format.fmt.pix.sizeimage = static_cast<std::uint32_t>(FrameConverter::frameSize(format_));
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    format.fmt.pix.ycbcr_enc = V4L2_YCBCR_ENC_601;
    format.fmt.pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    if (kernel_.ioctl(fd_, VIDIOC_S_FMT, &format) != 0) {
        return fail("VIDIOC_S_FMT", errno);
    }
    // S_FMT may succeed with values the driver has adjusted, so the returned ones are compared.
    // The image size is not among them; the buffer length check below covers it.
    if (format.fmt.pix.width != FrameConverter::kWidth ||
        format.fmt.pix.height != FrameConverter::kHeight ||
        format.fmt.pix.pixelformat != pixelFormat(format_)) {
        problem_ = "the device keeps another format";
        return DeviceStatus::Refused;
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, 30};
    // Only informative to readers; a driver that refuses it still streams.
    (void)kernel_.ioctl(fd_, VIDIOC_S_PARM, &parm);

    v4l2_requestbuffers request{};
    request.count = kBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    request.memory = V4L2_MEMORY_MMAP;
    if (kernel_.ioctl(fd_, VIDIOC_REQBUFS, &request) != 0) {
        return fail("VIDIOC_REQBUFS", errno);
    }
    if (request.count == 0) {
        problem_ = "the device gave no buffers";
        return DeviceStatus::Failed;
    }
    // The driver may grant another number than asked: with kBuffers at 2, a grant of 1 maps one
    // buffer and a grant of 8 maps two.
    const unsigned count = request.count < kBuffers ? request.count : kBuffers;
    for (unsigned index = 0; index < count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (kernel_.ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
            return fail("VIDIOC_QUERYBUF", errno);
        }
        if (buffer.length < FrameConverter::frameSize(format_)) {
            problem_ = "device buffers are smaller than a frame";
            return DeviceStatus::Refused;
        }
        void* address = kernel_.mmap(buffer.length, fd_, buffer.m.offset);
        if (address == MAP_FAILED) {
            return fail("mmap", errno);
        }
        // Recorded at once, so that detach unmaps it if a later buffer fails. An absent key
        // differs from every key, so the first write into each buffer copies.
        buffers_.push_back({address, buffer.length, std::nullopt, std::nullopt});
    }

    std::vector<std::uint8_t> white(FrameConverter::frameSize(format_));
    FrameConverter::fillWhite(format_, white.data());
    // write does not look at streaming_, so it works before STREAMON. With two buffers this frame
    // takes buffer 0, and the next frames go to 1, 0, 1 and so on.
    const DeviceStatus status = write(white.data(), kWhiteKey, extension::Area{});
    if (status != DeviceStatus::Ok) {
        return status;
    }
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (kernel_.ioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
        return fail("VIDIOC_STREAMON", errno);
    }
    streaming_ = true;
    return DeviceStatus::Ok;
}

void LoopbackDevice::detach() {
    if (fd_ < 0) {
        return;
    }
    // Streaming stops first, then the mappings go, then the fd. streaming_ is set only after
    // STREAMON succeeded, so a half-configured device skips STREAMOFF.
    if (streaming_) {
        int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        (void)kernel_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
        streaming_ = false;
    }
    for (const Mapping& mapping : buffers_) {
        kernel_.munmap(mapping.address, mapping.length);
    }
    buffers_.clear();
    // The next attach may get fewer buffers: an index of 1 kept from two buffers would lie outside
    // a list of one.
    next_ = 0;
    kernel_.close(fd_);
    fd_ = -1;
}

bool LoopbackDevice::subscribeReaderEvents() {
    if (fd_ < 0) {
        return false;
    }
    v4l2_event_subscription subscription{};
    subscription.type = kClientUsageEvent;
    // Asks the driver to queue the current count right away, so readers that were there before the
    // subscription are known too.
    subscription.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    return kernel_.ioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0;
}

std::optional<std::uint32_t> LoopbackDevice::takeReaderEvents() {
    std::optional<std::uint32_t> count;
    if (fd_ < 0) {
        return count;
    }
    // The fd is non-blocking: DQEVENT fails with ENOENT once the queue is empty.
    for (int guard = 0; guard < 64; ++guard) {
        v4l2_event event{};
        if (kernel_.ioctl(fd_, VIDIOC_DQEVENT, &event) != 0) {
            break;
        }
        if (event.type == kClientUsageEvent) {
            std::uint32_t value;
            std::memcpy(&value, event.u.data, sizeof value);
            // Each event carries the full count, so a later one replaces an earlier one: 1, 2, 0
            // gives 0, which unlike an absent count means that nobody reads.
            count = value;
        }
    }
    return count;
}

// Any result but Ok leaves the device detached. Reading the format back also shows whether the
// device still answers.
DeviceStatus LoopbackDevice::check() {
    if (fd_ < 0) {
        return DeviceStatus::Missing;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (kernel_.ioctl(fd_, VIDIOC_G_FMT, &format) != 0) {
        return fail("VIDIOC_G_FMT", errno);
    }
    if (format.fmt.pix.width != FrameConverter::kWidth ||
        format.fmt.pix.height != FrameConverter::kHeight ||
        format.fmt.pix.pixelformat != pixelFormat(format_)) {
        problem_ = "the device's format was changed";
        detach();
        return DeviceStatus::Refused;
    }
    return DeviceStatus::Ok;
}

DeviceStatus LoopbackDevice::write(const std::uint8_t* frame, std::uint64_t key,
                                   const std::optional<extension::Area>& painted) {
    if (fd_ < 0 || buffers_.empty()) {
        return DeviceStatus::Missing;
    }
    // v4l2loopback hands back the newest buffer on dequeue, the very one readers are copying,
    // and takes any of its buffers on queue; so the oldest is filled, in turn, which keeps
    // readers from seeing frames half overwritten.
    const unsigned index = next_;
    next_ = (next_ + 1) % static_cast<unsigned>(buffers_.size());
    return queue(index, frame, key, painted);
}

DeviceStatus LoopbackDevice::queue(unsigned index, const std::uint8_t* frame, std::uint64_t key,
                                   const std::optional<extension::Area>& painted) {
    Mapping& mapping = buffers_[index];
    const std::size_t size = FrameConverter::frameSize(format_);
    // On an equal key only the copy is skipped; the buffer is still queued below, so readers get
    // the picture again.
    if (mapping.key != key) {
        // The mapping keeps what was last written into it (readers only read it).
        FrameConverter::copyArea(
            format_, frame, static_cast<std::uint8_t*>(mapping.address),
            extension::toRewrite(mapping.painted, painted, FrameConverter::kWidth,
                                 FrameConverter::kHeight));
        // Recorded together: painted tells the next copy into this buffer which parts of this
        // frame may have to turn white again.
        mapping.key = key;
        mapping.painted = painted;
        ++copies_;
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    // The exact frame size, not the page-rounded sizeimage: readers drop frames of any other
    // size. A zero timestamp lets the driver stamp the frame (a kept old one repeats).
    buffer.bytesused = static_cast<std::uint32_t>(size);
    buffer.field = V4L2_FIELD_NONE;
    buffer.timestamp = {0, 0};
    if (kernel_.ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        // This has to come before fail, whose detach clears buffers_ and leaves mapping referring
        // to nothing.
        mapping.key.reset();
        return fail("VIDIOC_QBUF", errno);
    }
    return DeviceStatus::Ok;
}

}  // namespace mistvane::v4l2
