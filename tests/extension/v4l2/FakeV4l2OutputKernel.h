/*
 * Stands in for the kernel behind V4l2OutputKernel, so that a writer can be tested without a video
 * device. A test fills `devices` by path and sets failures or usage counts. The writer's open then
 * turns a path into a descriptor, and ioctl and mmap look the device up again through that
 * descriptor. What the writer sets stays in the Device, where the test reads it back. Buffers
 * exist only after a format and then a buffer request, since the format's image size decides their
 * length.
 */
#pragma once

#include "extension/v4l2/V4l2OutputKernel.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mistvane::v4l2::testing {

// An in-memory v4l2loopback (and other V4L2 nodes) that records what the writer does.
class FakeV4l2OutputKernel final : public V4l2OutputKernel {
  public:
    struct Device {
        std::string name;  // sysfs name
        std::string driver = "v4l2 loopback";
        std::string card = "Mistvane";
        std::uint32_t caps = V4L2_CAP_VIDEO_OUTPUT;
        bool clientUsageEvent = false;
        std::map<unsigned long, int> failures;  // ioctl request -> errno
        int openErrno = 0;
        bool gone = false;  // every call on an open fd fails with ENODEV
        // State the writer set.
        v4l2_pix_format format{};
        std::vector<std::vector<std::uint8_t>> buffers;
        bool streaming = false;
        std::vector<v4l2_buffer> qbufs;
        std::deque<std::uint32_t> events;
        std::vector<int> openers;
        int opens = 0;
    };

    static Device node(std::string name, std::string driver = "v4l2 loopback",
                       std::string card = "Mistvane", std::uint32_t caps = V4L2_CAP_VIDEO_OUTPUT) {
        Device d;
        d.name = std::move(name);
        d.driver = std::move(driver);
        d.card = std::move(card);
        d.caps = caps;
        return d;
    }

    std::map<std::string, Device> devices;
    int openFds = 0;

    // Throws std::out_of_range for a path not in `devices`. The reference survives adding other
    // devices, because a std::map does not move its elements.
    Device& device(const std::string& path) { return devices.at(path); }

    void pushUsage(const std::string& path, std::uint32_t count) {
        device(path).events.push_back(count);
    }

    int open(const std::string& path, int) override {
        auto found = devices.find(path);
        // A node that is gone looks the same as one that never existed, and this is tested before
        // openErrno.
        if (found == devices.end() || found->second.gone) {
            errno = ENOENT;
            return -1;
        }
        if (found->second.openErrno != 0) {
            errno = found->second.openErrno;
            return -1;
        }
        // Counts successful opens over the device's life and is never lowered, unlike openFds,
        // which close brings down again.
        ++found->second.opens;
        const int fd = nextFd_++;
        fds_[fd] = path;
        ++openFds;
        return fd;
    }

    int close(int fd) override {
        // Closing a descriptor twice fails here, so openFds falls once for each successful open.
        if (fds_.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
        --openFds;
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        auto found = fds_.find(fd);
        if (found == fds_.end()) {
            errno = EBADF;
            return -1;
        }
        // Throws if the device was erased from `devices` while a descriptor is open; to unplug it,
        // set `gone` instead.
        Device& d = devices.at(found->second);
        if (d.gone) {
            errno = ENODEV;
            return -1;
        }
        // Looked up before the request is carried out, so an injected failure leaves the device's
        // state as it was.
        if (auto failure = d.failures.find(request); failure != d.failures.end()) {
            errno = failure->second;
            return -1;
        }
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* caps = static_cast<v4l2_capability*>(arg);
                // Zeroing first keeps both strings terminated: strncpy copies at most one byte
                // less than the field holds.
                std::memset(caps, 0, sizeof *caps);
                std::strncpy(reinterpret_cast<char*>(caps->driver), d.driver.c_str(),
                             sizeof caps->driver - 1);
                std::strncpy(reinterpret_cast<char*>(caps->card), d.card.c_str(),
                             sizeof caps->card - 1);
                caps->capabilities = d.caps | V4L2_CAP_DEVICE_CAPS;
                caps->device_caps = d.caps;
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* format = static_cast<v4l2_format*>(arg);
                // Stored before the rounding below, so d.format keeps the size the writer asked
                // for. For 4147200 bytes the writer is told 4149248, which is 1013 pages.
                d.format = format->fmt.pix;
                // The driver rounds the image size up to whole pages.
                format->fmt.pix.sizeimage = (format->fmt.pix.sizeimage + 4095) / 4096 * 4096;
                return 0;
            }
            case VIDIOC_G_FMT:
                static_cast<v4l2_format*>(arg)->fmt.pix = d.format;
                return 0;
            case VIDIOC_S_PARM:
                return 0;
            case VIDIOC_REQBUFS: {
                auto* request = static_cast<v4l2_requestbuffers*>(arg);
                const std::size_t length = (d.format.sizeimage + 4095) / 4096 * 4096;
                // Replaces all earlier buffers with zeroed ones, so pointers from an earlier mmap
                // must not be used afterwards. A count of 0 frees them.
                d.buffers.assign(request->count, std::vector<std::uint8_t>(length));
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(arg);
                buffer->length = static_cast<std::uint32_t>(d.buffers.at(buffer->index).size());
                // The offset only names the buffer, and mmap divides it back: index 2 gives
                // 0x200000, then 2 again. Buffers longer than 0x100000 therefore do not overlap.
                buffer->m.offset = buffer->index * 0x100000;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(arg);
                // Keeps a copy of each queued buffer in order, for the test to inspect; nothing
                // takes them out again.
                d.qbufs.push_back(*buffer);
                return 0;
            }
            case VIDIOC_STREAMON:
                d.streaming = true;
                return 0;
            case VIDIOC_STREAMOFF:
                d.streaming = false;
                return 0;
            case VIDIOC_SUBSCRIBE_EVENT:
                if (!d.clientUsageEvent) {
                    errno = EINVAL;
                    return -1;
                }
                // Put at the front, so that counts pushed before the subscription are read after
                // it: pushUsage(path, 1) and then subscribing yields 0, then 1.
                d.events.push_front(0);  // the initial count
                return 0;
            case VIDIOC_DQEVENT: {
                if (d.events.empty()) {
                    errno = ENOENT;
                    return -1;
                }
                auto* event = static_cast<v4l2_event*>(arg);
                event->type = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
                std::memcpy(event->u.data, &d.events.front(), sizeof(std::uint32_t));
                d.events.pop_front();
                // Counted after the pop, so it tells how many events are left; the last one
                // reports 0.
                event->pending = static_cast<std::uint32_t>(d.events.size());
                return 0;
            }
            default:
                errno = ENOTTY;
                return -1;
        }
    }

    void* mmap(std::size_t length, int fd, off_t offset) override {
        Device& d = devices.at(fds_.at(fd));
        const std::size_t index = static_cast<std::size_t>(offset) / 0x100000;
        // The length may be shorter than the buffer but not longer, and an offset past the last
        // buffer is refused too.
        if (index >= d.buffers.size() || length > d.buffers[index].size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        ++mappings;
        return d.buffers[index].data();
    }

    int munmap(void*, std::size_t) override {
        // The memory belongs to the Device, so a test can still read the pictures after the writer
        // has unmapped them.
        --mappings;
        return 0;
    }

    std::vector<Node> videoNodes() override {
        std::vector<Node> nodes;
        // Nodes come out sorted by path, whatever order the test added them in.
        for (const auto& [path, d] : devices) {
            if (!d.gone) {
                nodes.push_back({path, d.name});
            }
        }
        return nodes;
    }

    std::vector<int> otherOpeners(const std::string& path) override {
        // Returns just the pids the test listed; descriptors opened through this fake are not
        // added.
        return devices.at(path).openers;
    }

    // Program names by pid; open watches hand out fds from 900 on.
    std::map<int, std::string> programs;
    std::map<int, std::string> openWatches;  // fd -> path
    int drains = 0;
    std::string processName(int pid) override {
        auto it = programs.find(pid);
        return it != programs.end() ? it->second : std::string();
    }
    int watchOpens(const std::string& path) override {
        const int fd = 900 + static_cast<int>(openWatches.size());
        openWatches[fd] = path;
        return fd;
    }
    void drainOpens(int) override { ++drains; }
    void unwatchOpens(int fd) override { openWatches.erase(fd); }

    int mappings = 0;

  private:
    int nextFd_ = 100;
    std::map<int, std::string> fds_;
};

}  // namespace mistvane::v4l2::testing
