/*
 * Streams frames from one capture node through mapped driver buffers and hands out the newest as
 * NV12. start() negotiates a format, maps and queues the buffers, then runs a watcher thread that
 * polls the node and calls the altered callback. The reader answers with dequeue(), which drains
 * the node, clears the ready flag and wakes the watcher for its next poll. The reader, the watcher
 * and whoever releases a lent frame share one Device, and its mutex guards the streaming, failed
 * and ready flags and the queueing of buffers while the stream runs. stop() ends streaming and
 * joins the watcher, while lent frames may keep the Device and its mappings longer.
 */
#include "app/pipeline/linux/V4l2Stream.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/pipeline/linux/Nv12Conversion.h"
#include "app/pipeline/linux/V4l2CaptureKernel.h"
#include "common/HostClock.h"

namespace mistvane {

// Everything that lent frames still need: the node, its mappings and the streaming flag.
// Outlives the stream while any lent frame is held; the last holder unmaps and closes.
struct V4l2Stream::Device {
    struct Mapping {
        // MAP_FAILED marks an entry with nothing to unmap; the destructor tests for it and not for
        // null.
        void* address = MAP_FAILED;
        std::size_t length = 0;
    };

    V4l2CaptureKernel& kernel;
    int fd = -1;
    std::vector<Mapping> mappings;
    std::uint32_t format = 0;
    int width = 0;
    int height = 0;
    std::uint32_t stride = 0;
    std::uint32_t imageBytes = 0;
    ColorRange range = ColorRange::Video;
    JpegDecoder jpeg;
    // Frames decoded or converted into our own memory, used again once nobody holds them: a
    // new 1280 x 720 buffer each frame costs its allocation, page faults and zeroing (about
    // 0.4 ms), a frame held by the pipeline is never written.
    std::vector<std::shared_ptr<PixelBuffer>> decoded;

    // Finds or makes an NV12 buffer for a converted frame. dequeue() calls this, and uses jpeg,
    // after it has released the mutex, so two dequeue() calls must not overlap.
    std::shared_ptr<PixelBuffer> decodedFrame(int w, int h, ColorRange r) {
        for (auto& b : decoded) {
            // A use count of 1 means the list is the sole owner, so overwriting the pixels
            // disturbs no reader. Size and range must match too, as both are fixed when the buffer
            // is created.
            if (b.use_count() == 1 && b->width() == w && b->height() == h && b->range() == r) {
                return b;
            }
        }
        auto b = PixelBuffer::create(PixelFormat::NV12, w, h, r);
        if (b && decoded.size() < kDecodedFrames) {
            decoded.push_back(b);
        } else if (b) {
            // All in use, or of another size: the oldest idle one (or any) makes room.
            auto idle = std::find_if(decoded.begin(), decoded.end(),
                                     [](const auto& d) { return d.use_count() == 1; });
            // With all four listed buffers still held, the new one is handed out but not listed,
            // and its last holder frees it. The list thus stays at four entries however many
            // frames are held.
            if (idle != decoded.end()) {
                *idle = b;
            }
        }
        return b;
    }
    static constexpr std::size_t kDecodedFrames = 4;

    std::mutex mutex;
    std::condition_variable drained;
    bool streaming = false;
    bool failed = false;
    bool ready = false;
    std::function<void()> altered;

    explicit Device(V4l2CaptureKernel& k) : kernel(k) {}
    // Runs when the last shared_ptr goes, which may be in a failed start(), in stop() or on the
    // thread that drops the last lent frame.
    ~Device() {
        for (auto& m : mappings) {
            if (m.address != MAP_FAILED) {
                kernel.munmap(m.address, m.length);
            }
        }
        if (fd >= 0) {
            kernel.close(fd);
        }
    }

    bool queue(std::uint32_t index) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = index;
        return kernel.ioctl(fd, VIDIOC_QBUF, &buf) == 0;
    }

    // Gives a lent buffer back, unless streaming has ended meanwhile.
    void giveBack(std::uint32_t index) {
        // stop() clears streaming and issues STREAMOFF under this same mutex, so a buffer cannot
        // be queued between the two. A refused queue marks the stream failed, which running() then
        // shows.
        std::lock_guard lock(mutex);
        if (streaming && !failed && !queue(index)) {
            failed = true;
        }
    }

    bool setFormat(std::uint32_t pixelformat) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = 1280;
        fmt.fmt.pix.height = 720;
        fmt.fmt.pix.pixelformat = pixelformat;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        // VIDIOC_S_FMT may succeed with a different format or size put into fmt. Another pixel
        // format counts as refusal, another size is accepted if PixelBuffer can hold it, and the
        // fields below take what the driver answered.
        if (kernel.ioctl(fd, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != pixelformat ||
            !PixelBuffer::validSize(int(fmt.fmt.pix.width), int(fmt.fmt.pix.height))) {
            return false;
        }
        format = pixelformat;
        width = int(fmt.fmt.pix.width);
        height = int(fmt.fmt.pix.height);
        stride = fmt.fmt.pix.bytesperline;
        imageBytes = fmt.fmt.pix.sizeimage;
        range = fmt.fmt.pix.quantization == V4L2_QUANTIZATION_FULL_RANGE ? ColorRange::Full
                                                                         : ColorRange::Video;
        // Some rows may be reported shorter than their pixels need, even 0. At width 1280 the
        // stride becomes at least 1280 bytes for NV12 and 2560 for YUYV, which has two bytes a
        // pixel. MJPEG has no rows to step through, so its value is left alone.
        if (format == V4L2_PIX_FMT_NV12 && stride < std::uint32_t(width)) {
            stride = std::uint32_t(width);
        }
        if (format == V4L2_PIX_FMT_YUYV && stride < std::uint32_t(2 * width)) {
            stride = std::uint32_t(2 * width);
        }
        return true;
    }

    bool offers(std::uint32_t pixelformat) {
        for (__u32 i = 0;; ++i) {
            v4l2_fmtdesc desc{};
            desc.index = i;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // Formats are numbered from 0 without gaps, and the call fails past the last one,
            // which ends the loop.
            if (kernel.ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
                return false;
            }
            if (desc.pixelformat == pixelformat) {
                return true;
            }
        }
    }

    // NV12 is tried outright because setFormat() already detects a substituted format. The order
    // matters: NV12 can be lent as it is, the other two must be converted for each frame.
    bool negotiate() {
        if (setFormat(V4L2_PIX_FMT_NV12)) {
            return true;
        }
        for (std::uint32_t f : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}) {
            if (offers(f) && setFormat(f)) {
                return true;
            }
        }
        return false;
    }
};

V4l2Stream::V4l2Stream(V4l2CaptureKernel& kernel, std::string path)
    : kernel_(kernel), path_(std::move(path)) {}

V4l2Stream::~V4l2Stream() {
    stop();
}

bool V4l2Stream::start(std::function<void()> altered) {
    // Ends an earlier run first. Assigning a new thread to watcher_ while the old one is still
    // joinable would terminate the process.
    stop();
    auto device = std::make_shared<Device>(kernel_);
    // dequeue() reads until the node answers EAGAIN, so the node must be non-blocking; otherwise
    // it would sleep in the ioctl with the mutex held. From here each early return drops the sole
    // Device reference, which unmaps and closes, and device_ stays empty.
    device->fd = kernel_.open(path_.c_str(), O_RDWR | O_NONBLOCK);
    if (device->fd < 0) {
        return false;
    }
    v4l2_capability cap{};
    if (kernel_.ioctl(device->fd, VIDIOC_QUERYCAP, &cap) < 0) {
        return false;
    }
    // capabilities covers the whole physical device, device_caps just this node. A camera's
    // metadata node could otherwise pass for a capture node.
    __u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING) || !device->negotiate()) {
        return false;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 30};
    kernel_.ioctl(device->fd, VIDIOC_S_PARM, &parm);  // a fixed-rate camera keeps its own

    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another count than asked and writes it back, so the loop below goes by
    // req.count. With a single buffer nothing could be filled while a frame is lent.
    if (kernel_.ioctl(device->fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
        return false;
    }
    for (std::uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (kernel_.ioctl(device->fd, VIDIOC_QUERYBUF, &buf) < 0) {
            return false;
        }
        void* address = kernel_.mmap(buf.length, device->fd, off_t(buf.m.offset));
        if (address == MAP_FAILED) {
            return false;
        }
        // Entries are added in index order, so mappings[i] is driver buffer i, as dequeue() relies
        // on. Adding before queueing lets the destructor unmap this one if the queueing fails.
        device->mappings.push_back({address, buf.length});
        if (!device->queue(i)) {
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (kernel_.ioctl(device->fd, VIDIOC_STREAMON, &type) < 0) {
        return false;
    }
    // No lock is needed yet, as the watcher has not started. altered must be in place before the
    // thread is, since the watcher calls it without locking.
    device->streaming = true;
    device->altered = std::move(altered);
    device_ = device;
    // The thread uses this for kernel_, so the stream must not go away before stop() has joined
    // it.
    watcher_ = std::thread([this, device] { watch(device); });
    return true;
}

void V4l2Stream::stop() {
    if (!device_) {
        return;
    }
    {
        // The flag and STREAMOFF change together under the mutex, so dequeue() and giveBack() see
        // either a running stream or an ended one. The mappings stay, as lent frames may still be
        // read.
        std::lock_guard lock(device_->mutex);
        device_->streaming = false;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        kernel_.ioctl(device_->fd, VIDIOC_STREAMOFF, &type);
    }
    device_->drained.notify_all();
    // The join waits for a poll of up to 50 ms and for a running callback. The altered callback
    // must therefore not call stop(), which would have the watcher join itself.
    if (watcher_.joinable()) {
        watcher_.join();
    }
    device_.reset();
}

bool V4l2Stream::running() const {
    if (!device_) {
        return false;
    }
    std::lock_guard lock(device_->mutex);
    // After a failure this turns false but device_ remains, so the format and size can still be
    // read until stop() or the next start().
    return device_->streaming && !device_->failed;
}

std::uint32_t V4l2Stream::cameraFormat() const {
    return device_ ? device_->format : 0;
}
int V4l2Stream::width() const {
    return device_ ? device_->width : 0;
}
int V4l2Stream::height() const {
    return device_ ? device_->height : 0;
}

// Waits for readiness and reports it; after each report it waits until the frames were taken,
// so a frame nobody has read yet does not wake it again and again.
void V4l2Stream::watch(std::shared_ptr<Device> device) {
    using namespace std::chrono_literals;
    for (;;) {
        {
            std::unique_lock lock(device->mutex);
            if (!device->streaming || device->failed) {
                return;
            }
            if (device->ready) {
                // dequeue() clears ready and notifies. If 100 ms pass without that, ready is
                // cleared here, and the next poll finds the waiting frame and reports it again.
                device->drained.wait_for(lock, 100ms);
                if (device->ready) {
                    // Nobody took the frames: tell again, the reader may have missed it.
                    device->ready = false;
                }
                continue;
            }
        }
        pollfd pfd{device->fd, POLLIN, 0};
        // Polls without the mutex, so frames can be taken and given back meanwhile. The 50 ms
        // limit brings the loop back to check streaming even if no frame comes.
        int n = kernel_.poll(&pfd, 1, 50);
        if (n < 0 && errno != EINTR) {
            std::lock_guard lock(device->mutex);
            device->failed = true;
            return;
        }
        if (n <= 0) {
            continue;
        }
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            std::lock_guard lock(device->mutex);
            // STREAMOFF can itself make poll report an error, so this counts as a failure just
            // while streaming. The callback is not called for it; running() tells.
            if (device->streaming) {
                device->failed = true;  // unplugged or broken
            }
            return;
        }
        if (pfd.revents & POLLIN) {
            {
                std::lock_guard lock(device->mutex);
                if (!device->streaming) {
                    return;
                }
                // Set before the callback, so that a dequeue() made inside it can clear the flag.
                // The mutex is released first for the same reason.
                device->ready = true;
            }
            device->altered();
        }
    }
}

std::optional<Sample> V4l2Stream::dequeue() {
    auto device = device_;
    if (!device) {
        return std::nullopt;
    }
    std::unique_lock lock(device->mutex);
    if (!device->streaming || device->failed) {
        return std::nullopt;
    }
    // Take everything ready and keep the newest; the others go back at once.
    v4l2_buffer newest{};
    bool have = false;
    for (;;) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // EAGAIN is the normal end, with nothing more ready. After another error a good frame
        // already taken in this loop is still delivered.
        if (kernel_.ioctl(device->fd, VIDIOC_DQBUF, &buf) < 0) {
            if (errno != EAGAIN) {
                device->failed = true;  // ENODEV after an unplug, EIO, ...
            }
            break;
        }
        if (buf.index >= device->mappings.size()) {
            device->failed = true;
            break;
        }
        // If buffers 2, 3 and 0 are ready, 2 goes back when 3 arrives and 3 when 0 arrives,
        // leaving 0. A slow reader thus skips frames and does not fall behind.
        if (have) {
            device->queue(newest.index);
        }
        newest = buf;
        have = true;
        if (buf.flags & V4L2_BUF_FLAG_ERROR) {
            device->queue(buf.index);
            have = false;
        }
    }
    device->ready = false;
    // Conversion runs without the mutex, so it does not hold up the watcher or a release on
    // another thread. giveBack() below takes the mutex itself and would deadlock if it were still
    // held.
    lock.unlock();
    device->drained.notify_all();
    if (!have) {
        return std::nullopt;
    }

    const v4l2_buffer& buf = newest;
    const std::uint32_t index = buf.index;
    auto* base = static_cast<std::uint8_t*>(device->mappings[index].address);
    // A bytesused of 0 is read as a full buffer, and the result is capped at the mapping's length
    // so that no read leaves it.
    const std::size_t used = std::min<std::size_t>(buf.bytesused ? buf.bytesused : buf.length,
                                                   device->mappings[index].length);
    const int w = device->width, h = device->height;
    Sample sample;
    // Seconds and microseconds become nanoseconds: 12 s and 345678 us give 12345678000. Without a
    // monotonic stamp the time of this call is used.
    if (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        sample.presentationNanoseconds =
            std::int64_t(buf.timestamp.tv_sec) * 1'000'000'000 + buf.timestamp.tv_usec * 1000;
    } else {
        sample.presentationNanoseconds = HostClock::nanoseconds();
    }

    if (device->format == V4L2_PIX_FMT_NV12) {
        // At 1280 x 720 with stride 1280, luma takes 921600 bytes and 360 chroma rows take 460800,
        // so 1382400 are needed. An odd height rounds the chroma rows up.
        const std::size_t luma = std::size_t(device->stride) * h;
        const std::size_t chromaRows = std::size_t(h + 1) / 2;
        if (used < luma + std::size_t(device->stride) * chromaRows) {
            device->giveBack(index);
            return std::nullopt;  // short frame: the driver changed format or broke
        }
        // The frame keeps the mapping alive; it goes back to the driver when let go.
        sample.buffer = PixelBuffer::wrap(
            PixelFormat::NV12, w, h, device->range,
            {{base, device->stride, luma}, {base + luma, device->stride, used - luma}},
            [device, index] { device->giveBack(index); });
    } else {
        std::shared_ptr<PixelBuffer> image;
        bool ok = false;
        if (device->format == V4L2_PIX_FMT_YUYV) {
            image = device->decodedFrame(w, h, ColorRange::Video);
            ok = image && used >= std::size_t(device->stride) * h &&
                 yuyvToNv12(base, int(device->stride), w, h,
                            {image->data(0), int(image->stride(0)), image->data(1),
                             int(image->stride(1))});
        } else {
            // The size comes from the JPEG data and may differ from the negotiated one, so it is
            // checked for each frame before a buffer is chosen.
            auto size = device->jpeg.size(base, used);
            if (size && PixelBuffer::validSize(size->width, size->height)) {
                image = device->decodedFrame(size->width, size->height, ColorRange::Full);
                ok = image && device->jpeg.decode(base, used, *size,
                                                  {image->data(0), int(image->stride(0)),
                                                   image->data(1), int(image->stride(1))});
            }
        }
        // The converted picture no longer needs the driver's memory, so the buffer goes back
        // whether or not conversion worked. base must not be read after this.
        device->giveBack(index);
        if (!ok) {
            return std::nullopt;
        }
        sample.buffer = image;
    }
    if (!sample.buffer) {
        return std::nullopt;
    }
    sample.description = std::make_shared<FormatDescription>(FormatDescription::of(*sample.buffer));
    return sample;
}

}  // namespace mistvane
