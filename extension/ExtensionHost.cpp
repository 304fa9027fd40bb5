/*
 * Runs a single-threaded service on the event loop: sockets bring in clients and frames, and
 * outputs carry the camera's pictures away. A connection is accepted, judged by its executable,
 * admitted within limits, then read message by message through readable() and handle(); a valid
 * frame joins that connection's queue and the sink stream is told. The camera's pictures come back
 * through the source stream's send() and go to the available outputs. Reader changes on the
 * outputs pass through a short timer before they start or stop the source stream and are announced
 * to connections. Connection state is touched on the loop thread, so work finishing elsewhere is
 * posted back.
 */
#include "extension/ExtensionHost.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "extension/Picture.h"
#include "extension/WriterCheck.h"

namespace mistvane::extension {

namespace p = protocol;

// ---------------------------------------------------------------------------------------------

std::int64_t LoopQueue::nowNs() {
    // The monotonic clock does not jump when the wall clock is set, so intervals between two
    // readings stay meaningful. Seconds are widened to 64 bits before the multiplication: 2 s and
    // 5 ns give 2000000005.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

MainQueue::TimerId LoopQueue::repeat(std::int64_t delayNs, std::int64_t intervalNs, Task task) {
    return loop_.addTimer(delayNs, intervalNs, std::move(task));
}

// ---------------------------------------------------------------------------------------------

struct ExtensionHost::Connection : SinkWriter {
    // The number of this descriptor is also the key in connections_, so it must stay open until
    // the map entry is gone.
    p::OwnedFd fd;
    EventLoop::Id watch = 0;
    EventLoop::Id hello = 0;  // closes the connection unless a first request came
    // Keyed by the number the client chose. Unregistering removes only the map's reference to the
    // buffer.
    std::map<std::uint32_t, std::shared_ptr<SinkBuffer>> buffers;
    // Starts at 0, so the first frame needs a sequence of at least 1. Stopping the sink does not
    // reset it, so a later start on the same connection must go on counting upwards.
    std::uint64_t lastSequence = 0;
    // A start asked while the executable was still being judged; not read meanwhile.
    std::optional<p::StartStream> parkedStart;
};

// Hands what the camera produces to the host's outputs. It keeps no clients or queue of its own,
// which is why the consuming side of the interface has only empty answers.
class ExtensionHost::SourceStream : public Stream {
  public:
    explicit SourceStream(ExtensionHost& host) : host_(host) {}
    void send(const StreamSample& sample, std::uint32_t, std::int64_t hostTimeNs) override {
        if (!sample.picture) {
            return;
        }
        // A sample without its own presentation time takes the host time. Whiteness is worked out
        // once here, so the counters and the outputs agree about the frame.
        OutputFrame frame{sample.picture, sample.presentationNs.value_or(hostTimeNs),
                          isWhite(*sample.picture)};
        (frame.white ? host_.counters_.white : host_.counters_.forwarded)++;
        for (auto& output : host_.outputs_) {
            if (output->available()) {
                output->send(frame);
            }
        }
    }
    void consume(const ClientRef&, ConsumeCompletion completion) override {
        // Completes at once with no sample, so a caller waiting for the completion is not left
        // hanging.
        completion(ConsumeResult{std::nullopt, 0, 0, true});
    }
    void scheduledOutputChanged(std::uint64_t, std::int64_t) override {}
    std::vector<ClientRef> streamingClients() const override { return {}; }

  private:
    ExtensionHost& host_;
};

// ---------------------------------------------------------------------------------------------

ExtensionHost::ExtensionHost(EventLoop& loop, MainQueue& queue, Log& log, Camera& camera)
    : loop_(loop),
      queue_(queue),
      log_(log),
      camera_(camera),
      properties_(camera, provider_),
      source_(std::make_unique<SourceStream>(*this)),
      sink_(std::make_unique<SinkStream>(queue, static_cast<SinkStream::Writers&>(*this),
                                         counters_)) {
    // Attached last, when both streams exist, because the camera may use them from here on.
    camera_.output().attach(*source_);
    camera_.input().attach(*sink_);
}

// Handlers on the loop capture this host, so their watches and timers are removed before the
// members go. Connections are marked closed first, which makes reply() refuse any further sending
// to them.
ExtensionHost::~ExtensionHost() {
    if (sourceRunning_) {
        camera_.output().stopStream();
    }
    for (auto& [fd, c] : connections_) {
        c->open = false;
        loop_.removeFd(c->watch);
        if (c->hello != 0) {
            loop_.cancelTimer(c->hello);
        }
    }
    connections_.clear();
    if (listenWatch_ != 0) {
        loop_.removeFd(listenWatch_);
    }
    if (debounce_ != 0) {
        loop_.cancelTimer(debounce_);
    }
}

bool ExtensionHost::serve(p::OwnedFd listener) {
    if (!listener) {
        return false;
    }
    // accept() keeps taking connections until none is left, so the listener must not block: a
    // blocking one would halt the whole loop after the last waiting client. The other flags are
    // kept.
    const int flags = fcntl(listener.get(), F_GETFL);
    fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    listener_ = std::move(listener);
    listenWatch_ = loop_.addFd(listener_.get(), EPOLLIN, [this](std::uint32_t) { accept(); });
    return listenWatch_ != 0;
}

void ExtensionHost::addOutput(std::unique_ptr<Output> output) {
    // The handler is set before the output is stored, and outputsChanged() is then called once by
    // hand, so readers the output already has are noticed without waiting for a change.
    output->setChangeHandler([this] { outputsChanged(); });
    outputs_.push_back(std::move(output));
    outputsChanged();
}

bool ExtensionHost::listed() const {
    for (const auto& o : outputs_) {
        if (o->available()) {
            return true;
        }
    }
    return false;
}

PropertyTable::State ExtensionHost::propertyState() const {
    return {listed(), runningSomewhere()};
}

std::shared_ptr<SinkWriter> ExtensionHost::writer(const std::string& clientId) {
    std::shared_ptr<SinkWriter> found;
    for (auto& [fd, c] : connections_) {
        if (c->client->clientId == clientId) {
            found = c;
        }
    }
    return found;
}

std::vector<ClientRef> ExtensionHost::streamingClients() const {
    std::vector<ClientRef> out;
    for (const auto& [fd, c] : connections_) {
        if (c->streaming) {
            out.push_back(c->client);
        }
    }
    return out;
}

// The cast holds because the writers this host gives the sink stream, through writer() and
// enqueued(), are Connection objects.
void ExtensionHost::answer(SinkWriter& writer, const p::Message& message) {
    reply(static_cast<Connection&>(writer), message);
}

bool ExtensionHost::runningSomewhere() const {
    if (sourceRunning_) {
        return true;
    }
    for (const auto& [fd, c] : connections_) {
        if (c->streaming) {
            return true;
        }
    }
    return false;
}

namespace {
std::string newClientId() {
    std::uint8_t b[16] = {};
    // If the kernel gives fewer than 16 random bytes, a counter is written over the first eight,
    // so ids made in this process still differ from one another.
    if (getrandom(b, sizeof b, 0) != sizeof b) {
        static std::uint64_t counter = 0;
        const auto c = ++counter;
        std::memcpy(b, &c, sizeof c);
    }
    // Sets the version and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF. The text is 36 characters plus the terminator, hence the 37 bytes.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}
}  // namespace

// Whether one more connection of `client` fits the limits.
bool ExtensionHost::admissible(const Client& client) const {
    // A pending verdict counts with the ordinary clients, not with the writer's. The two groups
    // are counted apart, while the limit per process covers both: with 32 ordinary connections
    // open the next ordinary one is refused, yet a genuine one still fits if its process holds
    // fewer than 8.
    const bool writers = client.verdict == ExecutableVerdict::genuine;
    std::size_t same = 0;
    std::size_t peer = 0;
    for (const auto& [fd, c] : connections_) {
        same += (c->client->verdict == ExecutableVerdict::genuine) == writers ? 1 : 0;
        peer += c->client->pid == client.pid ? 1 : 0;
    }
    return same < (writers ? kMaxWriterConnections : kMaxConnections) && peer < kMaxPerPeer;
}

void ExtensionHost::accept() {
    // A bounded batch per wake-up: a flood of connections cannot starve the clock.
    for (int i = 0; i < kAcceptBatch; ++i) {
        p::OwnedFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            // Nothing is waiting, or the accept failed; either way the loop gets its turn back.
            return;
        }
        // The kernel supplies these credentials as they were when the peer connected, so the
        // client cannot state them itself.
        ucred cred{};
        socklen_t length = sizeof cred;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            continue;
        }
        auto client = std::make_shared<Client>();
        client->clientId = newClientId();
        client->pid = cred.pid;
        client->uid = cred.uid;
        client->acceptTicks = bootTicksNow();
        // The peer as it is now (start time, executable), judged once; a digest, if one is
        // needed, ends on the check's thread and comes back here.
        std::weak_ptr<ExtensionHost*> self = self_;
        // The callback may run on another thread, so it uses only these copies and posts; the host
        // is looked up on the loop thread. It carries the id rather than the connection, which may
        // have been dropped by the time a verdict arrives.
        EventLoop* loop = &loop_;
        const std::string id = client->clientId;
        camera_.input().identify(*client, [self, loop, id](ExecutableVerdict verdict) {
            loop->post([self, id, verdict] {
                if (auto host = self.lock()) {
                    (*host)->judged(id, verdict);
                }
            });
        });
        // Asked after identify(), because the limit that applies depends on the verdict known by
        // now.
        if (!admissible(*client)) {
            continue;  // closed at once
        }
        auto connection = std::make_shared<Connection>();
        connection->client = std::move(client);
        // The number is read before the descriptor moves into the connection; it is needed for the
        // watch and as the map key.
        const int raw = fd.get();
        connection->fd = std::move(fd);
        // The handlers hold weak references, so connections_ decides how long a connection lives
        // and a late event on a dropped one does nothing.
        std::weak_ptr<Connection> weak = connection;
        connection->watch = loop_.addFd(raw, EPOLLIN, [this, weak](std::uint32_t events) {
            if (auto c = weak.lock()) {
                readable(c, events);
            }
        });
        if (connection->watch == 0) {
            continue;
        }
        connection->hello = loop_.addTimer(kHelloNs, 0, [this, weak] {
            if (auto c = weak.lock()) {
                // This timer runs once and has just fired, so its id is cleared before drop(),
                // which would otherwise cancel it.
                c->hello = 0;
                drop(c);
            }
        });
        // The reference is taken before the pointer moves into the map. The reply must follow the
        // insertion, since reply() looks the connection up there to arrange its removal if sending
        // fails.
        Connection& added = *connection;
        connections_[raw] = std::move(connection);
        // A launcher connecting while the camera is read learns who reads at once.
        if (anyReaders_) {
            reply(added, p::Readers{readers_});
        }
    }
}

void ExtensionHost::judged(const std::string& clientId, ExecutableVerdict verdict) {
    std::shared_ptr<Connection> connection;
    for (auto& [fd, c] : connections_) {
        if (c->client->clientId == clientId) {
            connection = c;
        }
    }
    // The client has left, or its verdict was already settled; a verdict is applied once, and only
    // to a pending client.
    if (!connection || connection->client->verdict != ExecutableVerdict::pending) {
        return;
    }
    connection->client->verdict = verdict;
    // The request is copied and the parking undone before the start is tried, because readable()
    // takes in nothing while a start is parked. Reading resumes by a direct call, with no events
    // to report, so messages sent after the start are handled in their order.
    if (auto start = connection->parkedStart) {
        connection->parkedStart.reset();
        loop_.modifyFd(connection->watch, EPOLLIN);
        if (!startSink(*connection, *start)) {
            drop(connection);
            return;
        }
        readable(connection, 0);  // what arrived meanwhile
    }
}

void ExtensionHost::readable(const std::shared_ptr<Connection>& connection, std::uint32_t events) {
    if (connection->parkedStart) {
        // Not read until its start is decided; a hang-up ends it at once.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
            drop(connection);
        }
        return;
    }
    // A bounded batch per wake-up, so one busy client cannot starve the clock.
    for (int i = 0; i < 16 && connection->open && !connection->parkedStart; ++i) {
        p::Message message;
        p::OwnedFd fd;
        const auto r = p::receive(connection->fd.get(), message, fd);
        if (r == p::Received::wouldBlock) {
            return;
        }
        // A closed or failed socket, a message that clients may not send, and a false from
        // handle() all end the connection. Requests that are merely refused get a status reply and
        // keep it open.
        if (r != p::Received::message || !p::fromClient(message) ||
            !handle(*connection, message, fd)) {
            drop(connection);
            return;
        }
        // Only a message that was handled stops the hello timer, so connecting and staying silent
        // does not hold a place.
        if (connection->hello != 0) {
            loop_.cancelTimer(connection->hello);
            connection->hello = 0;
        }
    }
}

bool ExtensionHost::reply(Connection& connection, const p::Message& message) {
    if (!connection.open) {
        return false;
    }
    if (!p::send(connection.fd.get(), message)) {
        // A client that does not read its replies is dropped rather than waited for.
        connection.open = false;
        // The removal is posted, not done here, because callers such as handle() are still using
        // the connection. The shared pointer keeps it alive until then, and a second drop() of the
        // same connection finds nothing to do.
        auto it = connections_.find(connection.fd.get());
        if (it != connections_.end()) {
            auto keep = it->second;
            loop_.post([this, keep] { drop(keep); });
        }
        return false;
    }
    return true;
}

void ExtensionHost::stopSinkFor(Connection& connection) {
    // Returning early makes this safe to repeat, so stopStream() runs once for each time streaming
    // ends. The flag is cleared first so that streamingClients() no longer lists this client
    // during the calls below. Registered buffers stay for a later start.
    if (!connection.streaming) {
        return;
    }
    connection.streaming = false;
    connection.queue.clear();
    sink_->cancelWaitingFor(connection.client->clientId);
    camera_.input().stopStream();
}

void ExtensionHost::drop(const std::shared_ptr<Connection>& connection) {
    auto it = connections_.find(connection->fd.get());
    // Descriptor numbers are reused, so the entry must be this very connection and not a newer one
    // under the same number.
    if (it == connections_.end() || it->second != connection) {
        return;
    }
    // Marked closed first, so a reply attempted during the steps below goes nowhere. The watch is
    // removed while the descriptor is still open, and the entry is erased before the descriptor
    // closes and its number becomes free. Callers hold their own shared pointer, since erasing
    // gives up the map's.
    connection->open = false;
    stopSinkFor(*connection);
    loop_.removeFd(connection->watch);
    if (connection->hello != 0) {
        loop_.cancelTimer(connection->hello);
        connection->hello = 0;
    }
    connections_.erase(it);
    connection->buffers.clear();
    connection->fd.reset();
}

// Returns false when the connection must end: a reply could not be sent, a frame broke the rules,
// or the message type has no branch here.
bool ExtensionHost::handle(Connection& c, p::Message& message, p::OwnedFd& fd) {
    if (auto* m = std::get_if<p::PropertySize>(&message)) {
        std::vector<std::uint8_t> bytes;
        const auto status = properties_.bytes(m->address, propertyState(), bytes);
        return reply(c,
                     p::PropertySizeReply{
                         m->request, status,
                         status == p::Status::ok ? static_cast<std::uint32_t>(bytes.size()) : 0});
    }
    if (auto* m = std::get_if<p::PropertyData>(&message)) {
        p::PropertyDataReply r{m->request, p::Status::ok, {}};
        r.status = properties_.bytes(m->address, propertyState(), r.data);
        // Data is sent whole or not at all: a property of 100 bytes asked for with a capacity of
        // 64 gives badSize and no bytes.
        if (r.status == p::Status::ok && r.data.size() > m->capacity) {
            r.status = p::Status::badSize;
        }
        if (r.status != p::Status::ok) {
            r.data.clear();
        }
        return reply(c, r);
    }
    if (auto* m = std::get_if<p::StartStream>(&message)) {
        if (c.client->verdict == ExecutableVerdict::pending) {
            // Decided when the digest of its executable is in.
            c.parkedStart = *m;
            // With no events watched, later messages wait unread in the socket, so nothing
            // overtakes the undecided start.
            loop_.modifyFd(c.watch, 0);
            return true;
        }
        return startSink(c, *m);
    }
    if (auto* m = std::get_if<p::StopStream>(&message)) {
        p::Status status = p::Status::unknownObject;
        // Stopping a sink this client never started also answers ok.
        if (m->device == kDeviceObject && m->stream == kSinkStreamObject) {
            stopSinkFor(c);
            status = p::Status::ok;
        }
        return reply(c, p::StatusReply{m->request, status});
    }
    if (auto* m = std::get_if<p::RegisterBuffer>(&message)) {
        // Only frames, and only from the writer or a client of the writer's executable.
        p::Status status = p::Status::refused;
        const bool writer = c.streaming || c.client->verdict == ExecutableVerdict::genuine;
        const bool frame = m->width == kFrameWidth && m->height == kFrameHeight &&
                           m->format == kFormatBGRA && m->stride == kFrameWidth * 4;
        // A buffer number already in use is refused, not replaced; the client must unregister it
        // first.
        if (writer && frame && c.buffers.size() < p::kMaxBuffers &&
            c.buffers.count(m->buffer) == 0) {
            const std::size_t needed = static_cast<std::size_t>(m->stride) * m->height;
            std::shared_ptr<SharedMemory> memory =
                SharedMemory::adopt(fd.release(), needed, false, needed);
            if (memory) {
                auto r = std::make_shared<SinkBuffer>();
                r->memory = std::move(memory);
                r->width = m->width;
                r->height = m->height;
                r->stride = m->stride;
                r->format = m->format;
                // Identities count up and are not reused, so a buffer registered again under an
                // old number is not mistaken for the earlier one.
                r->identity = nextIdentity_++;
                c.buffers[m->buffer] = std::move(r);
                status = p::Status::ok;
            }
        }
        return reply(c, p::StatusReply{m->request, status});
    }
    if (auto* m = std::get_if<p::UnregisterBuffer>(&message)) {
        const bool known = c.buffers.erase(m->buffer) == 1;
        return reply(c, p::StatusReply{m->request, known ? p::Status::ok : p::Status::refused});
    }
    if (auto* m = std::get_if<p::Enqueue>(&message)) {
        // Out of order: not streaming, an unknown buffer, a sequence that does not grow,
        // more than the queue holds, or a painted area outside the buffer. Each closes the
        // connection.
        auto it = c.buffers.find(m->buffer);
        // After sequence 7, another 7 or a 6 ends the connection, while 8 or 20 is accepted: gaps
        // are allowed.
        if (!c.streaming || it == c.buffers.end() || m->sequence <= c.lastSequence ||
            c.queue.size() >= camera_.input().properties().sinkBufferQueueSize) {
            return false;
        }
        // The sums are made in 64 bits; in 32 bits, x of 4294967295 plus a width of 2 would wrap
        // to 1 and pass.
        if (const auto& a = m->painted;
            a && (std::uint64_t{a->x} + a->width > it->second->width ||
                  std::uint64_t{a->y} + a->height > it->second->height)) {
            return false;
        }
        c.lastSequence = m->sequence;
        auto& b = *it->second;
        // The generation tells pictures in one buffer apart. A buffer at 0 goes to 1 even if its
        // frame is flagged as the same picture; after that a flagged frame stays at 1 and an
        // unflagged one moves to 2.
        if ((m->flags & p::kSamePicture) == 0 || b.generation == 0) {
            ++b.generation;
        }
        QueuedFrame q;
        q.buffer = it->second;
        q.generation = b.generation;
        q.sequence = m->sequence;
        if (m->flags & p::kTimeValid) {
            q.presentationNs = m->presentationNs;
        }
        q.durationNs = m->durationNs;
        q.arrivedNs = queue_.nowNs();
        q.painted = m->painted;
        c.queue.push_back(std::move(q));
        // The sink stream takes a shared pointer and only a reference is at hand, so the owner is
        // fetched from the map. The frame is already queued by then.
        if (auto it2 = connections_.find(c.fd.get()); it2 != connections_.end()) {
            sink_->enqueued(it2->second);
        }
        return true;
    }
    return false;
}

bool ExtensionHost::startSink(Connection& c, const p::StartStream& m) {
    p::Status status = p::Status::unknownObject;
    // While no output is available the device does not exist for clients, so a start gets
    // unknownObject and not refused.
    if (listed() && m.device == kDeviceObject && m.stream == kSinkStreamObject) {
        if (camera_.input().authorizedToStartStream(c.client)) {
            // Set before startStream(), so the client already counts as streaming while the camera
            // starts.
            c.streaming = true;
            camera_.input().startStream();
            status = p::Status::ok;
        } else {
            status = p::Status::refused;
        }
    } else if (listed() && m.device == kDeviceObject && m.stream == kSourceStreamObject) {
        status = p::Status::refused;  // readers use the outputs, not this socket
    }
    // The result says whether the reply went out, not whether the start was granted; a refused
    // client stays connected.
    return reply(c, p::StatusReply{m.request, status});
}

void ExtensionHost::outputsChanged() {
    // Flapping reader states settle before the camera starts or stops.
    if (debounce_ != 0) {
        // Each change restarts the wait: changes at 0 and 20 ms lead to one settling at 50 ms.
        loop_.cancelTimer(debounce_);
    }
    debounce_ = loop_.addTimer(kReaderDebounceNs, 0, [this] {
        debounce_ = 0;
        settleReaders();
    });
}

void ExtensionHost::settleReaders() {
    bool readers = false;
    for (const auto& o : outputs_) {
        readers = readers || (o->available() && o->hasReaders());
    }
    if (readers && !sourceRunning_) {
        auto reader = std::make_shared<Client>();
        reader->clientId = "readers";
        // If this is declined the flag stays false, so the next settling tries again.
        if (camera_.output().authorizedToStartStream(reader)) {
            sourceRunning_ = true;
            camera_.output().startStream();
        }
    } else if (!readers && sourceRunning_) {
        sourceRunning_ = false;
        camera_.output().stopStream();
        // With the source stopped, waiting requests of the sink stream are cancelled and each
        // output is told that frames have ended.
        sink_->cancelWaiting();
        for (auto& o : outputs_) {
            o->sourceStopped();
        }
    }
    // After the source stream started, so that a launcher woken by it finds the camera read.
    announceReaders(readers);
}

void ExtensionHost::announceReaders(bool any) {
    std::vector<std::string> names;
    for (const auto& o : outputs_) {
        if (!o->available()) {
            continue;
        }
        for (const auto& raw : o->readers()) {
            std::string name = p::readerName(raw);
            if (!name.empty()) {
                names.push_back(std::move(name));
            }
        }
    }
    // unique() removes only neighbours, so sorting must come first: b, a, b becomes a, b. Sorting
    // also lets the comparison below ignore the order in which outputs list their readers.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > p::kMaxReaders) {
        names.resize(p::kMaxReaders);
    }
    // Both parts are compared, since readers without usable names change only the flag and leave
    // the list empty.
    if (any == anyReaders_ && names == readers_) {
        return;
    }
    anyReaders_ = any;
    readers_ = std::move(names);
    // The outputs log their own readers; the notice itself is not logged.
    const p::Readers notice{readers_};
    // Sending goes over a copy that holds each connection, so the loop does not depend on the map
    // staying unchanged.
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [fd, c] : connections_) {
        all.push_back(c);
    }
    for (const auto& c : all) {
        reply(*c, notice);
    }
}

}  // namespace mistvane::extension
