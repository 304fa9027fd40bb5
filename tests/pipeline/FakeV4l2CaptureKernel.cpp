/*
 * Imitates in memory the system calls of a V4L2 capture device, so that capture code can run
 * without hardware. A caller opens a path from nodes, sets a format, requests, maps and queues
 * buffers and starts streaming; produce or producePayload then fills queued buffers, and poll and
 * VIDIOC_DQBUF hand them over. Format, buffers and stream state exist once and are shared by all
 * descriptors. One mutex guards them, so a test thread may produce while another polls. Failing
 * calls return -1 and set errno, apart from mmap and poll, which signal failure in their own ways.
 */
#include "FakeV4l2CaptureKernel.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace mistvane {

int FakeV4l2CaptureKernel::open(const char* path, int) {
    std::lock_guard lock(mutex_);
    auto it = nodes.find(path);
    if (it == nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    if (it->second.denied) {
        errno = EACCES;
        return -1;
    }
    // Descriptors are plain counters, not real ones, and are not reused after close, so a stale
    // one is answered with EBADF by ioctl.
    fds_[nextFd_] = path;
    return nextFd_++;
}

// Only forgets the descriptor. Buffers and streaming state stay as they are until VIDIOC_STREAMOFF
// or a new request changes them.
int FakeV4l2CaptureKernel::close(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
    return 0;
}

int FakeV4l2CaptureKernel::access(const char* path, int) {
    std::lock_guard lock(mutex_);
    auto it = nodes.find(path);
    if (it == nodes.end() || it->second.denied) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int FakeV4l2CaptureKernel::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(mutex_);
    auto f = fds_.find(fd);
    if (f == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    // An injected error hits each request except VIDIOC_STREAMOFF, so a caller can still stop the
    // stream after its device has failed.
    if (error_ && request != VIDIOC_STREAMOFF) {
        errno = error_;
        return -1;
    }
    const Node& node = nodes[f->second];
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            // The structure was zeroed just before and one byte is held back, so a name that is
            // too long is cut but still terminated.
            std::strncpy(reinterpret_cast<char*>(cap->driver), node.driver.c_str(),
                         sizeof cap->driver - 1);
            std::strncpy(reinterpret_cast<char*>(cap->card), node.card.c_str(),
                         sizeof cap->card - 1);
            cap->device_caps = node.caps;
            // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
            cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL past the last index is how V4L2 enumerations end; callers count up until they
            // get it.
            if (d->index >= node.formats.size()) {
                errno = EINVAL;
                return -1;
            }
            d->pixelformat = node.formats[d->index];
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            if (s->index > 0) {
                errno = EINVAL;
                return -1;
            }
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = {node.width, node.height};
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* i = static_cast<v4l2_frmivalenum*>(arg);
            if (i->index > 1) {
                errno = EINVAL;
                return -1;
            }
            i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            // Intervals are seconds per frame as fractions: 1/30 at index 0 and 1/15 at index 1.
            i->discrete = {1, i->index == 0 ? 30u : 15u};
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            auto& pix = fmt->fmt.pix;
            // As in V4L2, an unsupported format is replaced, not refused, so the caller must read
            // the structure back. The node needs at least one format for this.
            if (std::find(node.formats.begin(), node.formats.end(), pix.pixelformat) ==
                node.formats.end()) {
                pix.pixelformat = node.formats.front();  // the driver's own choice
            }
            // The requested size is overwritten with the node's own.
            pix.width = node.width;
            pix.height = node.height;
            format_ = pix.pixelformat;
            width_ = pix.width;
            height_ = pix.height;
            // At 1280x720 this gives 2560 bytes per line for YUYV and 1280 for NV12. Other
            // formats, such as compressed ones, have no fixed line length and report 0.
            stride_ = pix.bytesperline = format_ == V4L2_PIX_FMT_YUYV   ? 2 * pix.width
                                         : format_ == V4L2_PIX_FMT_NV12 ? pix.width
                                                                        : 0;
            // At 1280x720 NV12 takes 1382400 bytes and YUYV 1843200. Other formats get the same
            // room as YUYV, as an upper limit for their payload.
            image_ = pix.sizeimage = format_ == V4L2_PIX_FMT_NV12   ? pix.width * pix.height * 3 / 2
                                     : format_ == V4L2_PIX_FMT_YUYV ? 2 * pix.width * pix.height
                                                                    : pix.width * pix.height * 2;
            return 0;
        }
        case VIDIOC_S_PARM:
            return 0;
        case VIDIOC_REQBUFS: {
            auto* req = static_cast<v4l2_requestbuffers*>(arg);
            // Replaces all buffers, so pointers from earlier mmap calls become invalid. The memory
            // is sized by the last VIDIOC_S_FMT, which therefore has to come first.
            buffers_.assign(req->count, Buffer{});
            for (auto& b : buffers_) {
                b.memory.assign(image_, 0);
            }
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= buffers_.size()) {
                errno = EINVAL;
                return -1;
            }
            b->length = image_;
            // Offsets lie 4 MiB apart purely to encode the index, which mmap gets back by
            // division: buffer 2 has offset 8388608.
            b->m.offset = b->index * 4096 * 1024;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // Queuing a buffer that is already queued is refused, which exposes a caller that
            // returns one twice.
            if (b->index >= buffers_.size() || buffers_[b->index].queued) {
                errno = EINVAL;
                return -1;
            }
            buffers_[b->index].queued = true;
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // Nothing filled yet: answers as a non-blocking descriptor does.
            if (done_.empty()) {
                errno = EAGAIN;
                return -1;
            }
            std::uint32_t i = done_.front();
            done_.pop_front();
            b->index = i;
            // May be smaller than length when producePayload filled the buffer.
            b->bytesused = buffers_[i].bytesused;
            b->length = image_;
            b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            b->timestamp = buffers_[i].stamp;
            return 0;
        }
        case VIDIOC_STREAMON:
            streaming_ = true;
            return 0;
        case VIDIOC_STREAMOFF:
            streaming_ = false;
            // Stopping takes all buffers back and discards filled ones nobody fetched, so a
            // restart must queue them again.
            for (auto& b : buffers_) {
                b.queued = false;
            }
            done_.clear();
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

void* FakeV4l2CaptureKernel::mmap(std::size_t length, int, off_t offset) {
    std::lock_guard lock(mutex_);
    std::size_t i = std::size_t(offset) / (4096 * 1024);
    // Returns the buffer's own memory, so what produce writes is visible to the caller at once. A
    // length beyond the image size fails.
    if (i >= buffers_.size() || length > buffers_[i].memory.size()) {
        return MAP_FAILED;
    }
    ++mapped_;
    return buffers_[i].memory.data();
}

int FakeV4l2CaptureKernel::munmap(void*, std::size_t) {
    std::lock_guard lock(mutex_);
    // Nothing is released; the counter only lets a test compare unmaps with maps.
    --mapped_;
    return 0;
}

// Looks at the first entry only and does not check its descriptor. An injected error takes
// precedence over filled buffers.
int FakeV4l2CaptureKernel::poll(pollfd* fds, nfds_t, int timeoutMs) {
    {
        std::lock_guard lock(mutex_);
        fds[0].revents = 0;
        if (error_) {
            fds[0].revents = POLLERR;
            return 1;
        }
        if (!done_.empty()) {
            fds[0].revents = POLLIN;
            return 1;
        }
    }
    // Sleeps after the lock is released, so that produce can get in. The wait is capped at 5 ms,
    // so a longer timeout returns 0 early and the caller has to poll again.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
    return 0;
}

// Fills up to n queued buffers, in index order, and does nothing unless streaming. With fewer
// queued than asked for, the rest are dropped, as when a reader falls behind.
void FakeV4l2CaptureKernel::produce(int n, std::uint8_t value, double seconds) {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < buffers_.size() && n > 0; ++i) {
        auto& b = buffers_[i];
        if (!b.queued || !streaming_) {
            continue;
        }
        b.queued = false;
        if (format_ == V4L2_PIX_FMT_YUYV) {
            // YUYV alternates luma and chroma bytes; chroma at 128 makes the picture grey.
            for (std::size_t p = 0; p < b.memory.size(); p += 2) {
                b.memory[p] = value;
                b.memory[p + 1] = 128;
            }
        } else {
            std::fill(b.memory.begin(), b.memory.begin() + width_ * height_, value);
            std::fill(b.memory.begin() + width_ * height_, b.memory.end(), 128);
        }
        b.bytesused = image_;
        b.stamp.tv_sec = time_t(seconds);
        // The fraction becomes microseconds: 12.25 is stored as 12 s and 250000 µs.
        b.stamp.tv_usec = suseconds_t((seconds - double(time_t(seconds))) * 1e6);
        done_.push_back(i);
        --n;
    }
}

// Delivers the given bytes in the first queued buffer that can hold them, for compressed or
// deliberately broken frames. Without such a buffer the payload is lost silently.
void FakeV4l2CaptureKernel::producePayload(std::vector<std::uint8_t> bytes, double seconds) {
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
        auto& b = buffers_[i];
        if (!b.queued || !streaming_ || bytes.size() > b.memory.size()) {
            continue;
        }
        b.queued = false;
        std::copy(bytes.begin(), bytes.end(), b.memory.begin());
        // Bytes beyond the payload keep their earlier content, so a reader must go by this value.
        b.bytesused = std::uint32_t(bytes.size());
        b.stamp.tv_sec = time_t(seconds);
        done_.push_back(i);
        return;
    }
}

void FakeV4l2CaptureKernel::fail(int error) {
    std::lock_guard lock(mutex_);
    // Stays in force until it is set back to 0.
    error_ = error;
}

int FakeV4l2CaptureKernel::queued() const {
    std::lock_guard lock(mutex_);
    // Buffers waiting to be filled. Producing moves one from this count to that of done, and
    // dequeuing removes it from there.
    return int(std::count_if(buffers_.begin(), buffers_.end(), [](auto& b) { return b.queued; }));
}

int FakeV4l2CaptureKernel::done() const {
    std::lock_guard lock(mutex_);
    return int(done_.size());
}

int FakeV4l2CaptureKernel::openFds() const {
    std::lock_guard lock(mutex_);
    return int(fds_.size());
}

int FakeV4l2CaptureKernel::mapped() const {
    std::lock_guard lock(mutex_);
    return mapped_;
}

}  // namespace mistvane
