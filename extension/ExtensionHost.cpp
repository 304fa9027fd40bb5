#include "extension/ExtensionHost.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/CameraObjects.h"
#include "common/Identifiers.h"
#include "extension/WriterCheck.h"

namespace mistvane::extension {

namespace p = protocol;

// ---------------------------------------------------------------------------------------------

std::int64_t LoopQueue::nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

MainQueue::TimerId LoopQueue::repeat(std::int64_t delayNs, std::int64_t intervalNs, Task task) {
    return loop_.addTimer(delayNs, intervalNs, std::move(task));
}

// ---------------------------------------------------------------------------------------------

p::OwnedFd listenOnServiceSocket(const std::string& path, std::string& error) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        error = "socket path has no folder: " + path;
        return {};
    }
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return {};
    }
    p::OwnedFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dirFd || fstat(dirFd.get(), &st) != 0) {
        error = dir + " is not a folder of ours";
        return {};
    }
    if (st.st_uid != geteuid()) {
        error = dir + " belongs to another user";
        return {};
    }
    if ((st.st_mode & 0777) != 0700 && fchmod(dirFd.get(), 0700) != 0) {
        error = "cannot restrict " + dir + ": " + std::strerror(errno);
        return {};
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return {};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = path + " exists and is not a socket";
            return {};
        }
        p::OwnedFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            error = "another camera service already listens on " + path;
            return {};
        }
        // Nobody answers: a leftover of a service that ended without cleaning up.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove stale " + path + ": " + std::strerror(errno);
            return {};
        }
    }
    p::OwnedFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    const mode_t old = umask(0077);
    const int bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || listen(fd.get(), 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------

struct ExtensionHost::Registered {
    std::shared_ptr<SharedMemory> memory;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
};

struct ExtensionHost::Connection {
    p::OwnedFd fd;
    EventLoop::Id watch = 0;
    std::shared_ptr<Client> client;
    std::map<std::uint32_t, std::shared_ptr<Registered>> buffers;
    struct Queued {
        std::shared_ptr<Registered> buffer;
        std::uint64_t generation = 0;
        std::uint64_t sequence = 0;
        std::optional<std::int64_t> presentationNs;
        std::int64_t durationNs = 0;
        std::int64_t arrivedNs = 0;  // when the service received it (host clock)
    };
    std::deque<Queued> queue;
    std::uint64_t lastSequence = 0;
    bool streaming = false;
    bool open = true;
};

class ExtensionHost::SourceStream : public Stream {
  public:
    explicit SourceStream(ExtensionHost& host) : host_(host) {}
    void send(const StreamSample& sample, std::uint32_t, std::int64_t hostTimeNs) override {
        if (!sample.picture) {
            return;
        }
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
        completion(ConsumeResult{std::nullopt, 0, 0, true});
    }
    void scheduledOutputChanged(std::uint64_t, std::int64_t) override {}
    std::vector<ClientRef> streamingClients() const override { return {}; }

    static bool isWhite(const Picture& picture) { return picture.identity >= (1ull << 62); }

  private:
    ExtensionHost& host_;
};

class ExtensionHost::SinkStream : public Stream {
  public:
    explicit SinkStream(ExtensionHost& host) : host_(host) {}
    void send(const StreamSample&, std::uint32_t, std::int64_t) override {}

    // A request finds the writer's oldest frame, or waits for its next one: the frame then
    // leaves the moment it arrives instead of at the next tick. A waiting request ends
    // empty-handed when the writer stops or the source stream stops, so nothing is taken
    // from the writer's queue while nobody reads.
    void consume(const ClientRef& client, ConsumeCompletion completion) override {
        cancelWaiting();
        std::shared_ptr<Connection> connection;
        for (auto& [fd, c] : host_.connections_) {
            if (client && c->client->clientId == client->clientId) {
                connection = c;
            }
        }
        if (!connection || !connection->streaming) {
            completion(ConsumeResult{std::nullopt, 0, 0, true});
            return;
        }
        waitingFor_ = connection->client->clientId;
        if (connection->queue.empty()) {
            waiting_ = std::move(completion);
            return;
        }
        // A frame that has already waited most of a tick is probably about to be followed by
        // the writer's next one: wait a little for that, so that the writer's and the
        // camera's clocks settle where frames leave as they arrive, not a tick late.
        const std::int64_t age = host_.queue_.nowNs() - connection->queue.back().arrivedNs;
        if (age > kStaleNs) {
            waiting_ = std::move(completion);
            std::weak_ptr<Connection> weak = connection;
            deadline_ = host_.loop_.addTimer(kWaitNs, 0, [this, weak] {
                deadline_ = 0;
                auto c = weak.lock();
                if (waiting_ && c && c->open && !c->queue.empty()) {
                    auto pending = std::move(waiting_);
                    waiting_ = nullptr;
                    deliver(c, std::move(pending));
                }
            });
            if (deadline_ != 0) {
                return;
            }
            completion = std::move(waiting_);
            waiting_ = nullptr;
        }
        deliver(connection, std::move(completion));
    }

    // A frame arrived from `connection`.
    void enqueued(const std::shared_ptr<Connection>& connection) {
        if (waiting_ && waitingFor_ == connection->client->clientId) {
            stopDeadline();
            auto completion = std::move(waiting_);
            waiting_ = nullptr;
            deliver(connection, std::move(completion));
        }
    }

    void cancelWaiting() {
        stopDeadline();
        if (waiting_) {
            auto completion = std::move(waiting_);
            waiting_ = nullptr;
            completion(ConsumeResult{std::nullopt, 0, 0, true});
        }
    }
    void stopDeadline() {
        if (deadline_ != 0) {
            host_.loop_.cancelTimer(deadline_);
            deadline_ = 0;
        }
    }
    static constexpr std::int64_t kStaleNs = 16'666'666;  // half a tick
    static constexpr std::int64_t kWaitNs = 16'666'666;
    void cancelWaitingFor(const std::string& clientId) {
        if (waiting_ && waitingFor_ == clientId) {
            cancelWaiting();
        }
    }

    void deliver(const std::shared_ptr<Connection>& connection, ConsumeCompletion completion) {
        // A live camera shows the newest picture: frames that waited behind a newer one are
        // taken out and handed back unread rather than shown a tick late.
        while (connection->queue.size() > 1) {
            const auto skipped = connection->queue.front().sequence;
            connection->queue.pop_front();
            ++host_.counters_.skipped;
            host_.reply(*connection, p::Consumed{skipped});
            host_.reply(*connection, p::Released{skipped});
        }
        auto queued = std::move(connection->queue.front());
        connection->queue.pop_front();
        ++host_.counters_.consumed;
        host_.reply(*connection, p::Consumed{queued.sequence});

        // The picture hands the buffer back to the writer when its last holder lets go.
        auto picture = new Picture;
        const auto& b = *queued.buffer;
        picture->data = b.memory->data();
        picture->size = b.memory->size();
        picture->width = b.width;
        picture->height = b.height;
        picture->stride = b.stride;
        picture->format = b.format;
        picture->identity = b.identity;
        picture->generation = queued.generation;
        std::weak_ptr<Connection> weak = connection;
        ExtensionHost* host = &host_;
        const std::uint64_t sequence = queued.sequence;
        PictureRef ref(picture, [keep = queued.buffer, weak, host, sequence](const Picture* pic) {
            delete pic;
            if (auto c = weak.lock(); c && c->open) {
                host->reply(*c, p::Released{sequence});
            }
        });
        ConsumeResult result;
        result.sample = StreamSample{std::move(ref), queued.presentationNs, queued.durationNs};
        result.sequence = queued.sequence;
        result.waitedNs = std::max<std::int64_t>(0, host_.queue_.nowNs() - queued.arrivedNs);
        completion(std::move(result));
    }

    void scheduledOutputChanged(std::uint64_t, std::int64_t) override {
        ++host_.counters_.scheduled;
    }

    std::vector<ClientRef> streamingClients() const override {
        std::vector<ClientRef> out;
        for (const auto& [fd, c] : host_.connections_) {
            if (c->streaming) {
                out.push_back(c->client);
            }
        }
        return out;
    }

  private:
    ExtensionHost& host_;
    ConsumeCompletion waiting_;
    std::string waitingFor_;
    EventLoop::Id deadline_ = 0;
};

// ---------------------------------------------------------------------------------------------

ExtensionHost::ExtensionHost(EventLoop& loop, MainQueue& queue, Log& log, Camera& camera)
    : loop_(loop),
      queue_(queue),
      log_(log),
      camera_(camera),
      source_(std::make_unique<SourceStream>(*this)),
      sink_(std::make_unique<SinkStream>(*this)) {
    camera_.output().attach(*source_);
    camera_.input().attach(*sink_);
}

ExtensionHost::~ExtensionHost() {
    sink_->stopDeadline();
    if (sourceRunning_) {
        camera_.output().stopStream();
    }
    for (auto& [fd, c] : connections_) {
        c->open = false;
        loop_.removeFd(c->watch);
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
    const int flags = fcntl(listener.get(), F_GETFL);
    fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    listener_ = std::move(listener);
    listenWatch_ = loop_.addFd(listener_.get(), EPOLLIN, [this](std::uint32_t) { accept(); });
    return listenWatch_ != 0;
}

void ExtensionHost::addOutput(std::unique_ptr<Output> output) {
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
    if (getrandom(b, sizeof b, 0) != sizeof b) {
        static std::uint64_t counter = 0;
        const auto c = ++counter;
        std::memcpy(b, &c, sizeof c);
    }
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

void ExtensionHost::accept() {
    for (;;) {
        p::OwnedFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            return;
        }
        if (connections_.size() >= kMaxConnections) {
            continue;  // closed at once
        }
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
        client->startTicks = cred.pid > 0 ? processStartTicks(cred.pid).value_or(0) : 0;
        auto connection = std::make_shared<Connection>();
        connection->client = std::move(client);
        const int raw = fd.get();
        connection->fd = std::move(fd);
        std::weak_ptr<Connection> weak = connection;
        connection->watch = loop_.addFd(raw, EPOLLIN, [this, weak](std::uint32_t) {
            if (auto c = weak.lock()) {
                readable(c);
            }
        });
        if (connection->watch == 0) {
            continue;
        }
        connections_[raw] = std::move(connection);
    }
}

void ExtensionHost::readable(const std::shared_ptr<Connection>& connection) {
    // A bounded batch per wake-up, so one busy client cannot starve the clock.
    for (int i = 0; i < 16 && connection->open; ++i) {
        p::Message message;
        p::OwnedFd fd;
        const auto r = p::receive(connection->fd.get(), message, fd);
        if (r == p::Received::wouldBlock) {
            return;
        }
        if (r != p::Received::message || !p::fromClient(message) ||
            !handle(*connection, message, fd)) {
            drop(connection);
            return;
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
    if (it == connections_.end() || it->second != connection) {
        return;
    }
    connection->open = false;
    stopSinkFor(*connection);
    loop_.removeFd(connection->watch);
    connections_.erase(it);
    connection->buffers.clear();
    connection->fd.reset();
}

p::Status ExtensionHost::propertyBytes(const p::PropertyAddress& a,
                                       std::vector<std::uint8_t>& out) const {
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
    const bool deviceVisible = listed();
    if (a.element != cmio::kElementMain) {
        return p::Status::unknownProperty;
    }
    const bool known = a.scope == cmio::kScopeGlobal || a.scope == cmio::kScopeInput ||
                       a.scope == cmio::kScopeOutput;
    if (!known) {
        return p::Status::unknownProperty;
    }
    if (a.object == cmio::kSystemObject) {
        if (a.selector != cmio::kHardwareDevices) {
            return p::Status::unknownProperty;
        }
        if (deviceVisible) {
            u32(kDeviceObject);
        }
        return p::Status::ok;
    }
    if (!deviceVisible) {
        return p::Status::unknownObject;
    }
    if (a.object == kDeviceObject) {
        switch (a.selector) {
            case cmio::kDeviceUID:
                text(ids::kDeviceUid);
                return p::Status::ok;
            case cmio::kDeviceRunningSomewhere:
                u32(runningSomewhere() ? 1 : 0);
                return p::Status::ok;
            case cmio::kDeviceStreams:
                if (a.scope != cmio::kScopeOutput) {
                    u32(kSourceStreamObject);
                }
                if (a.scope != cmio::kScopeInput) {
                    u32(kSinkStreamObject);
                }
                return p::Status::ok;
            case cmio::kObjectName:
                text(Camera::kName);
                return p::Status::ok;
            case cmio::kObjectManufacturer:
                text(provider_.manufacturer());
                return p::Status::ok;
            case cmio::kDeviceModelUID:
                text(Camera::kModel);
                return p::Status::ok;
            case cmio::kDeviceTransportType:
                u32(Camera::kTransportVirtual);
                return p::Status::ok;
        }
        return p::Status::unknownProperty;
    }
    if (a.object == kSourceStreamObject || a.object == kSinkStreamObject) {
        const Port& port = a.object == kSinkStreamObject ? camera_.input() : camera_.output();
        const auto props = port.properties();
        switch (a.selector) {
            case cmio::kObjectName:
                text(port.name());
                return p::Status::ok;
            case cmio::kDeviceUID:
                text(port.uid());
                return p::Status::ok;
            case cmio::kStreamDirection:
                u32(port.input() ? 0 : 1);
                return p::Status::ok;
            case cmio::kStreamSinkQueueSize:
                if (!port.input()) {
                    return p::Status::unknownProperty;
                }
                u32(props.sinkBufferQueueSize);
                return p::Status::ok;
        }
        return p::Status::unknownProperty;
    }
    return p::Status::unknownObject;
}

bool ExtensionHost::handle(Connection& c, p::Message& message, p::OwnedFd& fd) {
    if (auto* m = std::get_if<p::PropertySize>(&message)) {
        std::vector<std::uint8_t> bytes;
        const auto status = propertyBytes(m->address, bytes);
        return reply(c,
                     p::PropertySizeReply{
                         m->request, status,
                         status == p::Status::ok ? static_cast<std::uint32_t>(bytes.size()) : 0});
    }
    if (auto* m = std::get_if<p::PropertyData>(&message)) {
        p::PropertyDataReply r{m->request, p::Status::ok, {}};
        r.status = propertyBytes(m->address, r.data);
        if (r.status == p::Status::ok && r.data.size() > m->capacity) {
            r.status = p::Status::badSize;
        }
        if (r.status != p::Status::ok) {
            r.data.clear();
        }
        return reply(c, r);
    }
    if (auto* m = std::get_if<p::StartStream>(&message)) {
        p::Status status = p::Status::unknownObject;
        if (listed() && m->device == kDeviceObject && m->stream == kSinkStreamObject) {
            if (camera_.input().authorizedToStartStream(c.client)) {
                c.streaming = true;
                camera_.input().startStream();
                status = p::Status::ok;
            } else {
                status = p::Status::refused;
            }
        } else if (listed() && m->device == kDeviceObject && m->stream == kSourceStreamObject) {
            status = p::Status::refused;  // readers use the outputs, not this socket
        }
        return reply(c, p::StatusReply{m->request, status});
    }
    if (auto* m = std::get_if<p::StopStream>(&message)) {
        p::Status status = p::Status::unknownObject;
        if (m->device == kDeviceObject && m->stream == kSinkStreamObject) {
            stopSinkFor(c);
            status = p::Status::ok;
        }
        return reply(c, p::StatusReply{m->request, status});
    }
    if (auto* m = std::get_if<p::RegisterBuffer>(&message)) {
        p::Status status = p::Status::refused;
        if (c.buffers.size() < p::kMaxBuffers && c.buffers.count(m->buffer) == 0) {
            const std::size_t needed = static_cast<std::size_t>(m->stride) * m->height;
            std::shared_ptr<SharedMemory> memory = SharedMemory::adopt(fd.release(), needed, false);
            if (memory) {
                auto r = std::make_shared<Registered>();
                r->memory = std::move(memory);
                r->width = m->width;
                r->height = m->height;
                r->stride = m->stride;
                r->format = m->format;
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
        // Out of order: not streaming, an unknown buffer, a sequence that does not grow, or
        // more than the queue holds. Each closes the connection.
        auto it = c.buffers.find(m->buffer);
        if (!c.streaming || it == c.buffers.end() || m->sequence <= c.lastSequence ||
            c.queue.size() >= camera_.input().properties().sinkBufferQueueSize) {
            return false;
        }
        c.lastSequence = m->sequence;
        auto& b = *it->second;
        if ((m->flags & p::kSamePicture) == 0 || b.generation == 0) {
            ++b.generation;
        }
        Connection::Queued q;
        q.buffer = it->second;
        q.generation = b.generation;
        q.sequence = m->sequence;
        if (m->flags & p::kTimeValid) {
            q.presentationNs = m->presentationNs;
        }
        q.durationNs = m->durationNs;
        q.arrivedNs = queue_.nowNs();
        c.queue.push_back(std::move(q));
        if (auto it2 = connections_.find(c.fd.get()); it2 != connections_.end()) {
            sink_->enqueued(it2->second);
        }
        return true;
    }
    return false;
}

void ExtensionHost::outputsChanged() {
    // Flapping reader states settle before the camera starts or stops.
    if (debounce_ != 0) {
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
        if (camera_.output().authorizedToStartStream(reader)) {
            sourceRunning_ = true;
            camera_.output().startStream();
        }
    } else if (!readers && sourceRunning_) {
        sourceRunning_ = false;
        camera_.output().stopStream();
        sink_->cancelWaiting();
        for (auto& o : outputs_) {
            o->sourceStopped();
        }
    }
}

}  // namespace mistvane::extension
