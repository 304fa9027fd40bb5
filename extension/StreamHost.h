#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/Picture.h"

// What the service's host offers the camera device and its streams: clients, the two
// streams' send and consume operations, and the main queue with its clock.
namespace mistvane::extension {

inline constexpr std::int64_t kFrameDurationNs = 33'333'333;  // 1/30 s

// An executable file as fstat names it: a file replaced or rewritten since differs.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What the writer check concluded about the executable a client ran when it connected.
enum class ExecutableVerdict {
    unknown,  // not looked at
    pending,  // a digest is being computed off the service's thread
    genuine,  // the writer's executable
    other,
};

// A connected client as the kernel vouches for it.
struct Client {
    std::string clientId;  // fresh UUID per connection
    pid_t pid = 0;         // SO_PEERCRED at connect time
    uid_t uid = 0;
    // Start time of that pid when it connected (clock ticks since boot), 0 when unknown.
    std::uint64_t startTicks = 0;
    // Boot-time clock ticks when the connection was accepted.
    std::uint64_t acceptTicks = 0;
    // The file that pid ran when the connection was accepted, and the verdict on it.
    std::optional<FileIdentity> executable;
    ExecutableVerdict verdict = ExecutableVerdict::unknown;
    // A signing identifier the platform vouches for. Linux has none, so the service never
    // fills it in: a client's own claim about who it is proves nothing.
    std::string signingIdentifier;
};
using ClientRef = std::shared_ptr<const Client>;

// A timed picture on a stream.
struct StreamSample {
    PictureRef picture;
    std::optional<std::int64_t> presentationNs;  // host clock; absent = not a number
    std::int64_t durationNs = kFrameDurationNs;
};

struct ConsumeResult {
    std::optional<StreamSample> sample;
    std::uint64_t sequence = 0;
    std::uint32_t discontinuity = 0;
    bool error = false;
    // How long the frame had been queued when the request took it (0 = taken as it arrived).
    std::int64_t waitedNs = 0;
};

// One stream of the device, implemented by the host.
class Stream {
  public:
    using ConsumeCompletion = std::function<void(ConsumeResult)>;
    virtual ~Stream() = default;
    // Source stream: hands a sample to every reader.
    virtual void send(const StreamSample& sample, std::uint32_t discontinuity,
                      std::int64_t hostTimeNs) = 0;
    // Sink stream: takes the oldest queued sample of `client`. The completion may run on any
    // queue; the caller moves it to the main queue itself.
    virtual void consume(const ClientRef& client, ConsumeCompletion completion) = 0;
    // Sink stream: tells the writer how far its output has been scheduled.
    virtual void scheduledOutputChanged(std::uint64_t sequence, std::int64_t hostTimeNs) = 0;
    // Clients currently streaming on this stream.
    virtual std::vector<ClientRef> streamingClients() const = 0;
};

// The main queue: its clock (uptime and host time are both CLOCK_MONOTONIC here), repeating
// timers and posted work.
class MainQueue {
  public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;
    virtual ~MainQueue() = default;
    virtual std::int64_t nowNs() = 0;
    // First run after `delayNs` (0 = as soon as possible), then every `intervalNs` (0 = once).
    virtual TimerId repeat(std::int64_t delayNs, std::int64_t intervalNs, Task task) = 0;
    virtual void cancel(TimerId timer) = 0;
    virtual void post(Task task) = 0;
};

}  // namespace mistvane::extension
