/*
 * Keeps a loopback device attached, works out whether anyone reads from it, and passes pictures on
 * only then. poll drives this: while detached it searches, while attached it checks the device
 * and, where the module has no reader events, scans the openers; onDeviceEvent and onOpened bring
 * news sooner. The result lands in readers_ and names_. Calls that may change the state take a
 * snapshot first and end in announce, so the handler runs at most once per call, after the state
 * has settled.
 */
#include "extension/v4l2/LoopbackOutput.h"

#include <algorithm>

namespace mistvane::v4l2 {

namespace {
const char* formatName(LoopbackFormat format) {
    switch (format) {
        case LoopbackFormat::YUYV:
            return "YUYV";
        case LoopbackFormat::I420:
            return "I420";
        case LoopbackFormat::NV12:
            return "NV12";
    }
    return "?";
}
}  // namespace

LoopbackOutput::LoopbackOutput(V4l2OutputKernel& kernel, LoopbackFormat format, Log log)
    : kernel_(kernel), converter_(format), device_(kernel, format), log_(std::move(log)) {}

LoopbackOutput::~LoopbackOutput() {
    closeOpenWatch();
}

void LoopbackOutput::closeOpenWatch() {
    if (openWatch_ >= 0) {
        kernel_.unwatchOpens(openWatch_);
        openWatch_ = -1;
    }
}

// An opener seen for the first time is only logged here; it enters readers_ and names_ with a scan
// at least 300 ms later.
void LoopbackOutput::scanOpeners(std::int64_t nowNs, const char* how) {
    const std::vector<int> fresh = openers_.observe(kernel_.otherOpeners(device_.path()), nowNs);
    readers_ = openers_.readers();
    if (detail_) {
        for (int pid : fresh) {
            const std::string name = kernel_.processName(pid);
            detail_("V4L2 opener " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") +
                    " seen " + how);
        }
    }
    std::vector<std::string> names;
    for (int pid : openers_.settled()) {
        std::string name = kernel_.processName(pid);
        names.push_back(name.empty() ? "pid " + std::to_string(pid) : std::move(name));
    }
    // Sorted first because unique drops only equal neighbours. Two processes of one name give one
    // entry, while readers_ counts both.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names_ = std::move(names);
}

void LoopbackOutput::onOpened(std::int64_t nowNs) {
    if (openWatch_ < 0) {
        return;
    }
    // Drained even when the news is not used, or the fd would stay readable and wake the loop
    // again.
    kernel_.drainOpens(openWatch_);
    if (!device_.attached() || events_) {
        return;
    }
    if (detail_) {
        detail_("V4L2 device opened");
    }
    const Snapshot before = snapshot();
    scanOpeners(nowNs, "at its open");
    announce(before);
}

int LoopbackOutput::eventFd() const {
    return events_ && device_.attached() ? device_.fd() : -1;
}

std::optional<std::int64_t> LoopbackOutput::nextWakeNs() const {
    // Absent until the first poll, so the owner makes that call unprompted. Example: after a scan
    // at 10.0 s the next is due at 11.0 s; an opener first seen at 10.2 s is due for confirmation
    // at 10.5 s, so 10.5 s is returned.
    std::optional<std::int64_t> wake = nextScanNs_;
    if (device_.attached() && !events_) {
        if (auto confirm = openers_.confirmAt()) {
            wake = wake ? std::min(*wake, *confirm) : *confirm;
        }
    }
    return wake;
}

void LoopbackOutput::announce(const Snapshot& before) {
    const Snapshot now = snapshot();
    // The snapshot holds readers as yes or no, so a count going from 1 to 2 is no change by
    // itself, while a new name is.
    if (now == before) {
        return;
    }
    if (now.readers != before.readers && log_) {
        log_(now.readers ? "V4L2 output has readers" : "V4L2 output has no readers");
    }
    if (onChange_) {
        onChange_();
    }
}

void LoopbackOutput::poll(std::int64_t nowNs) {
    const Snapshot before = snapshot();
    if (!device_.attached()) {
        if (!nextScanNs_ || nowNs >= *nextScanNs_) {
            search(nowNs);
        }
        announce(before);
        return;
    }
    const bool scanDue = !nextScanNs_ || nowNs >= *nextScanNs_;
    if (scanDue) {
        nextScanNs_ = nowNs + kRescanNs;
        if (device_.check() != DeviceStatus::Ok) {
            lost();
            nextScanNs_ = nowNs + kRescanNs;
            announce(before);
            return;
        }
    }
    if (!events_) {
        const auto confirm = openers_.confirmAt();
        // A scan that only confirms an opener leaves nextScanNs_ alone, so the regular device
        // check keeps its pace.
        if (scanDue || (confirm && nowNs >= *confirm)) {
            scanOpeners(nowNs, "by the scan");
        }
    }
    announce(before);
}

void LoopbackOutput::search(std::int64_t nowNs) {
    nextScanNs_ = nowNs + kRescanNs;
    const std::optional<std::string> path = findLoopbackDevice(kernel_);
    std::string problem;
    if (!path) {
        problem = "no v4l2loopback device named Mistvane";
    } else if (device_.attach(*path) != DeviceStatus::Ok) {
        problem = *path + ": " + device_.problem();
    }
    if (!problem.empty()) {
        // Said once per distinct reason, not every second.
        if (problem != lastProblem_ && log_) {
            log_("V4L2 output unavailable: " + problem);
        }
        lastProblem_ = problem;
        return;
    }
    lastProblem_.clear();
    events_ = device_.subscribeReaderEvents();
    readers_ = 0;
    openers_.reset();
    if (events_) {
        if (auto count = device_.takeReaderEvents()) {
            readers_ = static_cast<int>(*count);
        }
    } else {
        closeOpenWatch();
        // The watch starts before the first scan, so an open that falls between the two is still
        // reported.
        openWatch_ = kernel_.watchOpens(device_.path());
        scanOpeners(nowNs, "at attach");
    }
    if (log_) {
        log_("V4L2 output on " + device_.path() + " (" + formatName(converter_.format()) +
             (events_ ? ", reader events" : ", reader scan") + ")");
    }
}

// Does not announce: the callers do, as they hold the snapshot from before the loss.
void LoopbackOutput::lost() {
    if (log_) {
        log_("V4L2 output lost: " + device_.path() + ": " + device_.problem());
    }
    lastProblem_ = device_.problem();
    device_.detach();
    closeOpenWatch();
    events_ = false;
    readers_ = 0;
    names_.clear();
    openers_.reset();
}

void LoopbackOutput::onDeviceEvent() {
    if (!events_ || !device_.attached()) {
        return;
    }
    const Snapshot before = snapshot();
    if (auto count = device_.takeReaderEvents()) {
        readers_ = static_cast<int>(*count);
    }
    announce(before);
}

void LoopbackOutput::send(const std::uint8_t* bgra, std::size_t stride, std::uint64_t key,
                          const std::optional<extension::Area>& painted) {
    // Without readers the device keeps its last frame; nothing is written.
    if (!hasReaders() || key == 0) {
        // LoopbackDevice uses key 0 for its white frame, so a picture sent under it could pass for
        // content a buffer already holds.
        return;
    }
    // Converted aside, then copied: v4l2loopback 0.12.7 lets readers copy a buffer while it
    // is written, and a copy is over far sooner than a conversion (fewer torn frames).
    const std::uint8_t* frame = converter_.convert(bgra, stride, key, painted);
    if (frame == nullptr) {
        return;
    }
    const Snapshot before = snapshot();
    if (device_.write(frame, key, painted) != DeviceStatus::Ok) {
        // The device has detached itself by now; this clears the reader state, and a later poll
        // searches again.
        lost();
    }
    announce(before);
}

}  // namespace mistvane::v4l2
