#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/CameraObjects.h"

namespace mistvane {

class Sample;

// The camera object space: one system object whose devices each have a unique identifier, a
// running-somewhere flag and streams per scope; a stream can be started and stopped and has a
// bounded buffer queue. Physical cameras and the virtual camera published by mistvane-camera
// live in the same space, so one lookup finds either.
namespace cmio {

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kScopeGlobal;
    std::uint32_t element = kElementMain;
};

enum class Status {
    ok,
    unknownObject,    // no such object
    unknownProperty,  // the object has no such property in that scope
    badSize,          // the caller's buffer does not fit the data
    unavailable,      // the system behind the object cannot be reached
    refused,          // not allowed (e.g. another writer owns the stream)
    failed,           // anything else
};

}  // namespace cmio

// A stream's bounded queue of samples. For a stream a client writes into (output scope) the
// client enqueues and the far side consumes; for a stream it reads (input scope) the far side
// fills it and the client dequeues. Not synchronised: one owner calls it from one context.
class BufferQueue {
  public:
    virtual ~BufferQueue() = default;
    virtual std::size_t count() = 0;
    virtual std::size_t capacity() = 0;
    // Adds one reference to `sample` to the queue; the consumer gives it up when done.
    virtual cmio::Status enqueue(const Sample& sample) = 0;
    // Oldest sample of a readable queue; absent when empty or when the queue is write-only.
    virtual std::optional<Sample> dequeue() = 0;
};

// The object space as the pipeline sees it. Implementations absorb platform errors into
// statuses; none throws. Calls come from one serial context per instance.
class CameraSystem {
  public:
    // Called when a queue's count changed. It may run on another thread, so it only signals.
    using QueueAltered = std::function<void()>;

    virtual ~CameraSystem() = default;

    virtual cmio::Status propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress address,
                                          std::uint32_t& size) = 0;
    // Copies at most out.size() bytes; `written` is the number copied.
    virtual cmio::Status propertyData(cmio::ObjectId object, cmio::PropertyAddress address,
                                      std::span<std::byte> out, std::uint32_t& written) = 0;

    // The queue of `stream`; null on failure. Dropping the queue releases it (and every
    // sample reference the client still holds through it).
    virtual std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId stream,
                                                         QueueAltered altered) = 0;
    virtual cmio::Status startStream(cmio::ObjectId device, cmio::ObjectId stream) = 0;
    virtual cmio::Status stopStream(cmio::ObjectId device, cmio::ObjectId stream) = 0;

    // The applications reading the virtual camera, as the far side announces them (each
    // change, and once after connecting). `noticeFd` is readable when announcements may wait
    // (-1 while there is nothing to watch); the owner then calls `readNotices`, which hands
    // each list to the handler (an empty one when the far side went away). The handler runs
    // inside the system's calls and must not call the system itself: it defers its work.
    // Systems that announce nothing keep these defaults.
    using ReadersHandler = std::function<void(const std::vector<std::string>& readers)>;
    virtual void setReadersHandler(ReadersHandler) {}
    virtual int noticeFd() const { return -1; }
    virtual void readNotices() {}
};

}  // namespace mistvane
