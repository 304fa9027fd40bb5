/*
 * Connects to the virtual camera's sink stream and passes samples into its queue, with the held
 * queue as the one sign of being connected. `start` looks the device up, takes its first output
 * stream and keeps the queue; `send` then needs that queue and fails without it. Each accepted
 * sample renews a timestamp, from which `hasReader` judges whether the stream still drains,
 * closing it through `stop` when it does not.
 */
#include "app/pipeline/Sink.h"

#include <cctype>
#include <cstring>
#include <string>

#include "common/HostClock.h"

namespace mistvane {

Sink::Sink(CameraSystem& system, std::function<double()> uptime)
    : system_(system), uptime_(uptime ? std::move(uptime) : [] { return HostClock::seconds(); }) {}

Sink::~Sink() = default;

std::vector<std::uint32_t> Sink::ids(std::uint32_t object, std::uint32_t selector,
                                     std::uint32_t scope) {
    const cmio::PropertyAddress address{selector, scope, cmio::kElementMain};
    std::uint32_t size = 0;
    if (system_.propertyDataSize(object, address, size) != cmio::Status::ok) {
        return {};
    }
    // The values are 32 bits wide, so a size that is not a multiple of 4 is refused rather than
    // cut short.
    if (size == 0 || size % 4 != 0) {
        return {};
    }
    std::vector<std::uint32_t> values(size / 4, 0);
    std::uint32_t written = 0;
    if (system_.propertyData(object, address,
                             std::as_writable_bytes(std::span<std::uint32_t>(values)),
                             written) != cmio::Status::ok) {
        return {};
    }
    // The property may shrink between the two calls: with 12 bytes announced and 8 written, 2
    // values remain, not 3 with a trailing zero.
    values.resize(std::min<std::size_t>(size / 4, written / 4));
    return values;
}

std::optional<std::uint32_t> Sink::find(std::string_view wanted) {
    auto upper = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    };
    const std::string target = upper(wanted);
    for (const std::uint32_t device :
         ids(cmio::kSystemObject, cmio::kHardwareDevices, cmio::kScopeGlobal)) {
        const cmio::PropertyAddress address{cmio::kDeviceUID, cmio::kScopeGlobal,
                                            cmio::kElementMain};
        std::uint32_t size = 0;
        // An unreadable, empty or over-long identifier skips this device only; the search goes on
        // with the next.
        if (system_.propertyDataSize(device, address, size) != cmio::Status::ok || size == 0 ||
            size > 1024) {
            continue;
        }
        std::string text(size, '\0');
        std::uint32_t written = 0;
        if (system_.propertyData(device, address,
                                 std::as_writable_bytes(std::span<char>(text.data(), size)),
                                 written) != cmio::Status::ok ||
            written == 0) {
            continue;
        }
        text.resize(std::min<std::size_t>(size, written));
        if (upper(text) == target) {
            return device;
        }
    }
    return std::nullopt;
}

bool Sink::running(std::uint32_t device) {
    const auto values = ids(device, cmio::kDeviceRunningSomewhere, cmio::kScopeGlobal);
    return !values.empty() && values.front() == 1;
}

// With the last sample at 10.0, 11.2 is still active and 11.25 is not. A `lastSent` later than
// `now` counts as inactive.
bool Sink::writerActive(double lastSent, double now) {
    return lastSent <= now && now - lastSent < kWriterWindow;
}

// Not a pure query: when connected, a lapsed window stops the stream, so a later `send` fails
// until `start` succeeds again.
bool Sink::hasReader() {
    if (connected()) {
        if (writerActive(lastSent_, uptime_())) {
            return true;
        }
        stop();
        return false;
    }
    const auto device = find(uid);
    if (!device) {
        return false;
    }
    return running(*device);
}

bool Sink::start() {
    if (connected()) {
        return true;
    }
    const auto device = find(uid);
    if (!device) {
        return false;
    }
    const auto streams = ids(*device, cmio::kDeviceStreams, cmio::kScopeOutput);
    if (streams.empty()) {
        return false;
    }
    const std::uint32_t stream = streams.front();
    auto queue = system_.copyBufferQueue(stream, [] {});
    if (!queue) {
        return false;
    }
    if (system_.startStream(*device, stream) != cmio::Status::ok) {
        return false;  // the queue obtained above is released here
    }
    device_ = *device;
    stream_ = stream;
    queue_ = std::move(queue);
    // Opens a full window for the first sample; with an old time here, the next `hasReader` could
    // stop the stream at once.
    lastSent_ = uptime_();
    return true;
}

bool Sink::send(const Sample& sample) {
    if (!connected()) {
        return false;
    }
    // A full queue leaves `lastSent_` untouched, so a queue that stays full lets the window run
    // out.
    if (queue_->count() >= queue_->capacity()) {
        return false;
    }
    if (queue_->enqueue(sample) != cmio::Status::ok) {
        return false;
    }
    lastSent_ = uptime_();
    return true;
}

void Sink::stop() {
    if (!connected()) {
        return;
    }
    system_.stopStream(device_, stream_);
    queue_.reset();
}

}  // namespace mistvane
