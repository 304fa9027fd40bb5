/*
 * Reaches the camera objects of a service over a Unix socket. Requests go in lock-step: a caller
 * sets awaited_, then request sends and runs pump until the matching reply arrives or time runs
 * out. Frames get no reply: enqueue registers the frame's shared memory when it is new, sends a
 * reference to it and holds the sample in inFlight_ until pump reads its release notice. A request
 * opens the connection when there is none, and disconnect resets what belonged to it. Nothing here
 * locks, so calls must not overlap between threads.
 */
#include "app/pipeline/linux/ServiceCameraSystem.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Identifiers.h"

namespace mistvane {

namespace p = protocol;

namespace {

cmio::Status fromWire(p::Status s) {
    switch (s) {
        case p::Status::ok:
            return cmio::Status::ok;
        case p::Status::unknownObject:
            return cmio::Status::unknownObject;
        case p::Status::unknownProperty:
            return cmio::Status::unknownProperty;
        case p::Status::badSize:
            return cmio::Status::badSize;
        case p::Status::refused:
            return cmio::Status::refused;
        case p::Status::failed:
            return cmio::Status::failed;
    }
    // An enum can hold a value outside the cases above; such a status counts as failed.
    return cmio::Status::failed;
}

std::uint32_t requestOf(const p::Message& m) {
    if (auto* r = std::get_if<p::StatusReply>(&m))
        return r->request;
    if (auto* r = std::get_if<p::PropertySizeReply>(&m))
        return r->request;
    if (auto* r = std::get_if<p::PropertyDataReply>(&m))
        return r->request;
    // A message that is not a reply gives 0, the value awaited_ has while nobody waits.
    return 0;
}

}  // namespace

// The sink stream's queue as the client sees it: the count mirrors the service's consumed
// notices, and each enqueued sample stays referenced until the service releases it.
class ServiceCameraSystem::Queue : public BufferQueue {
  public:
    Queue(ServiceCameraSystem& system, std::size_t capacity, QueueAltered altered)
        : system_(system), capacity_(capacity), altered_(std::move(altered)) {}
    ~Queue() override {
        // A queue that was replaced or cut off by a disconnect is no longer the system's and must
        // leave its successor's samples alone. Later notices for samples forgotten here find no
        // entry and are passed over.
        if (system_.queue_ == this) {
            system_.queue_ = nullptr;
            system_.forgetInFlight();
        }
    }
    std::size_t count() override {
        // Reading the waiting notices first frees the places of consumed samples. pump may also
        // disconnect and clear queue_, which is why it is compared a second time.
        if (system_.queue_ == this) {
            system_.pump(0);
        }
        return system_.queue_ == this ? system_.queuedCount() : 0;
    }
    std::size_t capacity() override { return capacity_; }
    cmio::Status enqueue(const Sample& sample) override {
        if (system_.queue_ != this) {
            return cmio::Status::unavailable;
        }
        // count reads the notices, so a sample consumed a moment ago makes room here. If the
        // connection breaks during that, the system's enqueue finds no socket and answers
        // unavailable.
        if (count() >= capacity_) {
            return cmio::Status::refused;
        }
        return system_.enqueue(sample);
    }
    std::optional<Sample> dequeue() override { return std::nullopt; }
    void altered() {
        if (altered_) {
            altered_();
        }
    }

  private:
    ServiceCameraSystem& system_;
    std::size_t capacity_;
    QueueAltered altered_;
};

ServiceCameraSystem::ServiceCameraSystem(std::string socketPath) : path_(std::move(socketPath)) {
    inFlight_.reserve(32);
    if (path_.empty()) {
        // Without a path from here either, path_ stays empty and ensureConnected fails each time.
        path_ = ids::serviceSocketPath().value_or("");
    }
}

ServiceCameraSystem::~ServiceCameraSystem() {
    if (queue_ != nullptr) {
        queue_ = nullptr;  // a queue must not outlive its system; this only stops its use
    }
}

bool ServiceCameraSystem::ensureConnected() {
    if (socket_) {
        return true;
    }
    if (path_.empty()) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes sun_path has on Linux, 107 characters
    // are the most.
    if (path_.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so messages do not run together. Non-blocking reads
    // let pump drain the socket and see when it is empty.
    p::OwnedFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        return false;
    }
    socket_ = std::move(fd);
    return true;
}

void ServiceCameraSystem::disconnect() {
    // Remembered before the reset, so a call on a socket already closed does not report the empty
    // reader list again.
    const bool wasConnected = static_cast<bool>(socket_);
    socket_.reset();
    if (wasConnected && readersHandler_) {
        readersHandler_({});  // a service that is gone has no readers
    }
    awaited_ = 0;
    reply_.reset();
    // The service forgets everything of a closed connection; so does this side.
    forgetInFlight();
    registrations_.clear();
    sequence_ = 0;
    if (queue_ != nullptr) {
        auto* q = queue_;
        // Detached before the callback, so a client that reacts by using the queue sees a count of
        // 0 and gets unavailable.
        queue_ = nullptr;
        q->altered();
    }
}

// Samples consumed but not yet released are still in inFlight_, yet take no place in the queue.
std::size_t ServiceCameraSystem::queuedCount() const {
    return static_cast<std::size_t>(std::count_if(inFlight_.begin(), inFlight_.end(),
                                                  [](const InFlight& f) { return f.queued; }));
}

void ServiceCameraSystem::forgetInFlight() {
    inFlight_.clear();
    for (auto& [id, r] : registrations_) {
        // A count left above 0 would keep registrationFor from ever choosing this buffer to make
        // room.
        r.inFlight = 0;
    }
}

// A sample gets two notices: Consumed frees its place in the queue while its pixels may still be
// read, and Released drops the reference held here. A repeated Consumed changes nothing and does
// not call the client again.
void ServiceCameraSystem::notice(const p::Message& m) {
    const bool consumed = std::holds_alternative<p::Consumed>(m);
    const std::uint64_t sequence =
        consumed ? std::get<p::Consumed>(m).sequence : std::get<p::Released>(m).sequence;
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                           [&](const InFlight& f) { return f.sequence == sequence; });
    if (it == inFlight_.end()) {
        return;  // from before a stop: nothing of it is held any more
    }
    if (consumed) {
        if (it->queued) {
            it->queued = false;
            if (queue_ != nullptr) {
                // The callback may enqueue and so move the entries of inFlight_; the iterator is
                // not used after this.
                queue_->altered();
            }
        }
        return;
    }
    auto reg = registrations_.find(it->buffer);
    if (reg != registrations_.end() && reg->second.inFlight > 0) {
        --reg->second.inFlight;
    }
    // The sample goes: its buffer may return to its pool now.
    if (it != inFlight_.end() - 1) {
        *it = std::move(inFlight_.back());
    }
    // Entries are found by sequence number, so their order is free and the last one fills the gap:
    // releasing 5 from 5, 6, 7 leaves 7, 6.
    inFlight_.pop_back();
}

// Handles messages until the socket is empty. With a positive timeout it waits at most once,
// drains again and returns even if just notices came, so a caller that wants a reply must check
// reply_ and call again. False means that the connection is gone or the wait failed.
bool ServiceCameraSystem::pump(int timeoutMs) {
    if (!socket_) {
        return false;
    }
    for (;;) {
        p::Message m;
        p::OwnedFd fd;
        const auto r = p::receive(socket_.get(), m, fd);
        if (r == p::Received::wouldBlock) {
            if (timeoutMs <= 0 || reply_) {
                return true;
            }
            pollfd pfd{socket_.get(), POLLIN, 0};
            const int n = poll(&pfd, 1, timeoutMs);
            if (n <= 0) {
                return n == 0;  // timed out: the caller decides
            }
            timeoutMs = 0;  // read what came, then return to the caller's loop
            continue;
        }
        // Anything but a message, or a message of a kind that clients send, means the other side
        // is not keeping to the protocol, so the connection is given up.
        if (r != p::Received::message || p::fromClient(m)) {
            disconnect();
            return false;
        }
        if (std::holds_alternative<p::Consumed>(m) || std::holds_alternative<p::Released>(m)) {
            notice(m);
            continue;
        }
        if (auto* readers = std::get_if<p::Readers>(&m)) {
            if (readersHandler_) {
                readersHandler_(readers->names);
            }
            continue;
        }
        // A reply nobody waits for breaks the lock-step: the stream is out of order.
        if (awaited_ == 0 || requestOf(m) != awaited_ || reply_) {
            disconnect();
            return false;
        }
        reply_ = std::move(m);
    }
}

// The caller must already have put the message's request number into awaited_, because pump drops
// the connection over any other reply. A result that is present still has to be checked for its
// type.
std::optional<p::Message> ServiceCameraSystem::request(const p::Message& message, int fd) {
    if (!ensureConnected()) {
        return std::nullopt;
    }
    if (!p::send(socket_.get(), message, fd)) {
        disconnect();
        return std::nullopt;
    }
    reply_.reset();
    const std::int64_t deadline = kReplyTimeoutMs;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!reply_) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still come out right: from 10.900 s to 11.050 s
        // gives 1000 - 850 = 150 ms.
        const std::int64_t elapsed =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (elapsed >= deadline) {
            disconnect();  // a service that does not answer is treated as gone
            return std::nullopt;
        }
        // Notices can end a pump early, so the time left is worked out anew each round and they
        // cannot stretch the total wait.
        if (!pump(static_cast<int>(deadline - elapsed))) {
            return std::nullopt;
        }
    }
    awaited_ = 0;
    auto out = std::move(reply_);
    // Moving from an optional leaves it engaged, so it is emptied explicitly; the loop above and
    // pump both take an engaged reply_ as an answer.
    reply_.reset();
    return out;
}

cmio::Status ServiceCameraSystem::propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress a,
                                                   std::uint32_t& size) {
    size = 0;
    const std::uint32_t id = awaited_ = nextRequest_++;
    auto reply = request(p::PropertySize{id, {object, a.selector, a.scope, a.element}});
    auto* r = reply ? std::get_if<p::PropertySizeReply>(&*reply) : nullptr;
    if (r == nullptr) {
        // No reply at all means unavailable, while a reply of another type means failed.
        // propertyData, startStream and stopStream follow the same rule.
        return reply ? cmio::Status::failed : cmio::Status::unavailable;
    }
    size = r->size;
    return fromWire(r->status);
}

cmio::Status ServiceCameraSystem::propertyData(cmio::ObjectId object, cmio::PropertyAddress a,
                                               std::span<std::byte> out, std::uint32_t& written) {
    written = 0;
    // The service is asked for no more than fits both the caller's buffer and the protocol's
    // limit.
    const auto capacity =
        static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), p::kMaxPropertyData));
    const std::uint32_t id = awaited_ = nextRequest_++;
    auto reply = request(p::PropertyData{id, {object, a.selector, a.scope, a.element}, capacity});
    auto* r = reply ? std::get_if<p::PropertyDataReply>(&*reply) : nullptr;
    if (r == nullptr) {
        return reply ? cmio::Status::failed : cmio::Status::unavailable;
    }
    // More bytes than were asked for would overrun out, so nothing is copied and the connection is
    // given up.
    if (r->data.size() > capacity) {
        disconnect();
        return cmio::Status::failed;
    }
    std::memcpy(out.data(), r->data.data(), r->data.size());
    written = static_cast<std::uint32_t>(r->data.size());
    return fromWire(r->status);
}

// Asks for the queue size first, so a stream that does not answer with 4 bytes holding 1 to 64
// gets no queue. The new queue takes over from an earlier one, which from then on reports 0 and
// answers unavailable.
std::unique_ptr<BufferQueue> ServiceCameraSystem::copyBufferQueue(cmio::ObjectId stream,
                                                                  QueueAltered altered) {
    std::uint32_t capacity = 0;
    std::byte bytes[4];
    std::uint32_t written = 0;
    if (propertyData(stream, {cmio::kStreamSinkQueueSize, cmio::kScopeGlobal, 0}, bytes, written) !=
            cmio::Status::ok ||
        written != 4) {
        return nullptr;
    }
    std::memcpy(&capacity, bytes, 4);  // little-endian on the wire and on every target here
    if (capacity == 0 || capacity > 64) {
        return nullptr;
    }
    auto queue = std::make_unique<Queue>(*this, capacity, std::move(altered));
    queue_ = queue.get();
    forgetInFlight();
    return queue;
}

cmio::Status ServiceCameraSystem::startStream(cmio::ObjectId device, cmio::ObjectId stream) {
    const std::uint32_t id = awaited_ = nextRequest_++;
    auto reply = request(p::StartStream{id, device, stream});
    auto* r = reply ? std::get_if<p::StatusReply>(&*reply) : nullptr;
    if (r == nullptr) {
        return reply ? cmio::Status::failed : cmio::Status::unavailable;
    }
    return fromWire(r->status);
}

cmio::Status ServiceCameraSystem::stopStream(cmio::ObjectId device, cmio::ObjectId stream) {
    const std::uint32_t id = awaited_ = nextRequest_++;
    auto reply = request(p::StopStream{id, device, stream});
    auto* r = reply ? std::get_if<p::StatusReply>(&*reply) : nullptr;
    // Whatever was still queued will never be consumed now.
    for (auto& f : inFlight_) {
        // The entries themselves stay until Released arrives, since the service may still be
        // reading them; clearing the flag just brings the count to 0.
        f.queued = false;
    }
    if (r == nullptr) {
        return reply ? cmio::Status::failed : cmio::Status::unavailable;
    }
    return fromWire(r->status);
}

namespace {
// The painted area as the service takes it: cut to the picture (no pixel lies outside it),
// empty as all zero.
p::Area paintedInside(const PaintedArea& painted, int width, int height) {
    // With x = -10 and width 30, left is 0 and right is 20, so 20 columns remain; x = 1300 in a
    // picture 1280 wide puts both at 1280, which is empty. The sums are taken in long so that a
    // large x and width do not overflow an int.
    const int left = std::clamp(painted.x, 0, width);
    const int top = std::clamp(painted.y, 0, height);
    const long right = std::clamp<long>(long{painted.x} + std::max(painted.width, 0), left, width);
    const long bottom =
        std::clamp<long>(long{painted.y} + std::max(painted.height, 0), top, height);
    if (right <= left || bottom <= top) {
        return {};
    }
    return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}
}  // namespace

// Finds the number under which the service knows the sample's memory, or registers it. Memory is
// recognised by the device and inode of its file, so another PixelBuffer over the same memory
// reuses the registration. Absent when the buffer has no shared memory, no room can be made or the
// service does not agree.
std::optional<std::uint32_t> ServiceCameraSystem::registrationFor(const Sample& sample,
                                                                  bool& samePicture) {
    const SharedMemory* memory = sample.buffer->sharedMemory();
    struct stat st {};
    if (memory == nullptr || fstat(memory->fd(), &st) != 0) {
        return std::nullopt;
    }
    ++uses_;
    for (auto& [id, r] : registrations_) {
        if (r.device == st.st_dev && r.inode == st.st_ino) {
            // True when this is the very PixelBuffer object last seen for that memory. Ownership
            // is compared, not the address, so a new object placed where an old one lay is not
            // taken for it.
            samePicture = !r.last.expired() && !r.last.owner_before(sample.buffer) &&
                          !sample.buffer.owner_before(r.last);
            r.last = sample.buffer;
            r.lastUse = uses_;
            return id;
        }
    }
    samePicture = false;
    if (registrations_.size() >= p::kMaxBuffers) {
        // Make room: forget the least recently used buffer the service no longer reads.
        auto victim = registrations_.end();
        for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
            if (it->second.inFlight == 0 &&
                (victim == registrations_.end() || it->second.lastUse < victim->second.lastUse)) {
                victim = it;
            }
        }
        // With samples in flight from all registered buffers, none can be given up and the sample
        // fails.
        if (victim == registrations_.end()) {
            return std::nullopt;
        }
        // Copied out because erasing the entry destroys its key. The entry goes before the service
        // answers, so a failed request leaves no buffer here that the service may have dropped.
        const std::uint32_t gone = victim->first;
        registrations_.erase(victim);
        const std::uint32_t id = awaited_ = nextRequest_++;
        auto reply = request(p::UnregisterBuffer{id, gone});
        auto* r = reply ? std::get_if<p::StatusReply>(&*reply) : nullptr;
        if (r == nullptr || r->status != p::Status::ok) {
            return std::nullopt;
        }
    }
    const auto& b = *sample.buffer;
    const std::uint32_t buffer = nextBuffer_++;
    const std::uint32_t id = awaited_ = nextRequest_++;
    auto reply = request(p::RegisterBuffer{id, buffer, static_cast<std::uint32_t>(b.width()),
                                           static_cast<std::uint32_t>(b.height()),
                                           static_cast<std::uint32_t>(b.stride(0)), 0x42475241},
                         memory->fd());
    auto* r = reply ? std::get_if<p::StatusReply>(&*reply) : nullptr;
    if (r == nullptr || r->status != p::Status::ok) {
        return std::nullopt;
    }
    // Recorded once the service has accepted it. The in-flight count starts at 0, and enqueue
    // raises it after sending.
    registrations_[buffer] = Registration{buffer, st.st_dev, st.st_ino, 0, uses_, sample.buffer};
    return buffer;
}

cmio::Status ServiceCameraSystem::enqueue(const Sample& sample) {
    if (!sample.buffer || sample.buffer->format() != PixelFormat::BGRA ||
        sample.durationTimescale <= 0 || sample.durationValue <= 0) {
        return cmio::Status::failed;
    }
    // Unlike the requests, this does not connect: a new connection would have neither the queue
    // nor the registrations.
    if (!socket_) {
        return cmio::Status::unavailable;
    }
    bool samePicture = false;
    const auto buffer = registrationFor(sample, samePicture);
    if (!buffer) {
        // registrationFor may have lost the connection on the way, and the socket tells that case
        // from a refusal.
        return socket_ ? cmio::Status::failed : cmio::Status::unavailable;
    }
    p::Enqueue e;
    e.buffer = *buffer;
    e.flags = p::kTimeValid | (samePicture ? p::kSamePicture : 0);
    e.sequence = ++sequence_;
    e.presentationNs = sample.presentationNanoseconds;
    // A duration of 1 at a timescale of 30 becomes 33333333 ns.
    e.durationNs = sample.durationValue * 1'000'000'000 / sample.durationTimescale;
    // Division can bring a positive duration to 0: 1 at a timescale of 2000000000 is half a
    // nanosecond.
    if (e.durationNs <= 0) {
        return cmio::Status::failed;
    }
    if (sample.painted) {
        e.painted = paintedInside(*sample.painted, sample.buffer->width(), sample.buffer->height());
    }
    if (!p::send(socket_.get(), e)) {
        disconnect();
        return cmio::Status::unavailable;
    }
    // Entered after the send succeeded, so a failed one leaves nothing to be released. The copy of
    // the sample keeps its buffer from returning to the pool while the service reads it.
    inFlight_.push_back(InFlight{e.sequence, *buffer, true, sample});
    ++registrations_[*buffer].inFlight;
    return cmio::Status::ok;
}

}  // namespace mistvane
