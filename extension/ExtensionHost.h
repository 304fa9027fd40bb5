#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CameraProtocol.h"
#include "common/Log.h"
#include "common/SharedMemory.h"
#include "extension/Camera.h"
#include "extension/EventLoop.h"
#include "extension/Output.h"
#include "extension/PropertyTable.h"
#include "extension/Provider.h"
#include "extension/ServiceSocket.h"
#include "extension/SinkStream.h"
#include "extension/StreamHost.h"

namespace mistvane::extension {

// The main queue over the event loop.
class LoopQueue : public MainQueue {
  public:
    explicit LoopQueue(EventLoop& loop) : loop_(loop) {}
    std::int64_t nowNs() override;
    TimerId repeat(std::int64_t delayNs, std::int64_t intervalNs, Task task) override;
    void cancel(TimerId timer) override { loop_.cancelTimer(timer); }
    void post(Task task) override { loop_.post(std::move(task)); }

  private:
    EventLoop& loop_;
};

// What plays the platform's camera service: accepts clients on the service socket, answers
// the object space (system object, the device, its two streams), runs the writer check when
// a client starts the sink stream, delivers consumed frames to the camera and the camera's
// frames to the outputs, and starts the source stream while any output has a reader.
class ExtensionHost : private SinkStream::Writers {
  public:
    // Object ids of this service's space.
    static constexpr std::uint32_t kDeviceObject = PropertyTable::kDeviceObject;
    static constexpr std::uint32_t kSourceStreamObject = PropertyTable::kSourceStreamObject;
    static constexpr std::uint32_t kSinkStreamObject = PropertyTable::kSinkStreamObject;
    // Connections of clients whose executable is not the writer's, in all and per process;
    // the writer's executable has an allowance of its own, so they never lock it out.
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr std::size_t kMaxPerPeer = 8;
    static constexpr std::size_t kMaxWriterConnections = 16;
    // A connection that has not sent its first request by then is closed.
    static constexpr std::int64_t kHelloNs = 2'000'000'000;
    static constexpr int kAcceptBatch = 16;  // connections taken per wake-up
    static constexpr std::int64_t kReaderDebounceNs = 30'000'000;

    struct Counters : SinkStream::Counters {
        std::uint64_t forwarded = 0;  // writer frames sent to the outputs
        std::uint64_t white = 0;      // keep-alive frames sent to the outputs
    };

    ExtensionHost(EventLoop& loop, MainQueue& queue, Log& log, Camera& camera);
    ~ExtensionHost() override;
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    // Serves clients arriving on `listener` (a listening SOCK_SEQPACKET socket).
    bool serve(protocol::OwnedFd listener);
    void addOutput(std::unique_ptr<Output> output);

    bool listed() const;  // the device is visible (some output is available)
    bool sourceRunning() const { return sourceRunning_; }
    bool runningSomewhere() const;  // source stream runs or a client streams on the sink
    const Counters& counters() const { return counters_; }
    std::size_t connections() const { return connections_.size(); }
    // Who reads, as every connection is told (protocol `Readers`): the outputs' reader names,
    // sorted, without repeats, at most protocol::kMaxReaders. Empty with `anyReaders` true
    // while some output has readers it cannot name.
    const std::vector<std::string>& readers() const { return readers_; }
    bool anyReaders() const { return anyReaders_; }

  private:
    struct Connection;
    class SourceStream;
    friend class SourceStream;

    // What the sink stream asks of the host.
    std::shared_ptr<SinkWriter> writer(const std::string& clientId) override;
    std::vector<ClientRef> streamingClients() const override;
    void answer(SinkWriter& writer, const protocol::Message& message) override;

    void accept();
    bool admissible(const Client& client) const;
    void judged(const std::string& clientId, ExecutableVerdict verdict);
    void readable(const std::shared_ptr<Connection>& connection, std::uint32_t events);
    bool startSink(Connection& connection, const protocol::StartStream& request);
    bool handle(Connection& connection, protocol::Message& message, protocol::OwnedFd& fd);
    void drop(const std::shared_ptr<Connection>& connection);
    bool reply(Connection& connection, const protocol::Message& message);
    PropertyTable::State propertyState() const;
    void outputsChanged();
    void settleReaders();
    void announceReaders(bool any);
    void stopSinkFor(Connection& connection);

    EventLoop& loop_;
    MainQueue& queue_;
    Log& log_;
    Camera& camera_;
    Provider provider_;
    PropertyTable properties_;
    std::unique_ptr<SourceStream> source_;
    std::unique_ptr<SinkStream> sink_;
    protocol::OwnedFd listener_;
    EventLoop::Id listenWatch_ = 0;
    std::map<int, std::shared_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Output>> outputs_;
    bool sourceRunning_ = false;
    EventLoop::Id debounce_ = 0;
    std::vector<std::string> readers_;
    bool anyReaders_ = false;
    Counters counters_;
    std::uint64_t nextIdentity_ = 1;
    // Verdicts that arrive from the check's thread after this host is gone find it expired.
    std::shared_ptr<ExtensionHost*> self_ = std::make_shared<ExtensionHost*>(this);
};

}  // namespace mistvane::extension
