#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CameraProtocol.h"
#include "common/SharedMemory.h"
#include "extension/Area.h"
#include "extension/StreamHost.h"

namespace mistvane::extension {

// A writer's buffer, mapped once when the writer registers it.
struct SinkBuffer {
    std::shared_ptr<SharedMemory> memory;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
};

// A frame the writer has enqueued and the camera has not taken yet.
struct QueuedFrame {
    std::shared_ptr<SinkBuffer> buffer;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> presentationNs;
    std::int64_t durationNs = 0;
    std::int64_t arrivedNs = 0;   // when the service received it (host clock)
    std::optional<Area> painted;  // the writer's word; absent: unknown
};

// One client's side of the sink stream.
struct SinkWriter {
    std::shared_ptr<Client> client;
    std::deque<QueuedFrame> queue;
    bool streaming = false;
    bool open = true;
};

// The sink stream: hands the camera the writer's frames when it asks for one. Main queue only.
class SinkStream : public Stream {
  public:
    struct Counters {
        std::uint64_t scheduled = 0;  // scheduled-output notices from the camera
        std::uint64_t consumed = 0;
        std::uint64_t skipped = 0;  // older frames passed over for a newer one
    };

    // What the sink needs of the service: its writers and a way to answer them.
    class Writers {
      public:
        virtual ~Writers() = default;
        virtual std::shared_ptr<SinkWriter> writer(const std::string& clientId) = 0;
        virtual std::vector<ClientRef> streamingClients() const = 0;
        virtual void answer(SinkWriter& writer, const protocol::Message& message) = 0;
    };

    SinkStream(MainQueue& queue, Writers& writers, Counters& counters)
        : queue_(queue), writers_(writers), counters_(counters) {}

    void send(const StreamSample&, std::uint32_t, std::int64_t) override {}
    void consume(const ClientRef& client, ConsumeCompletion completion) override;
    void scheduledOutputChanged(std::uint64_t, std::int64_t) override { ++counters_.scheduled; }
    std::vector<ClientRef> streamingClients() const override { return writers_.streamingClients(); }

    // A frame arrived from `writer`.
    void enqueued(const std::shared_ptr<SinkWriter>& writer);
    // Ends a waiting request empty-handed (for anyone, or only for `clientId`).
    void cancelWaiting();
    void cancelWaitingFor(const std::string& clientId);

  private:
    void deliver(const std::shared_ptr<SinkWriter>& writer, ConsumeCompletion completion);

    MainQueue& queue_;
    Writers& writers_;
    Counters& counters_;
    ConsumeCompletion waiting_;
    std::string waitingFor_;
};

}  // namespace mistvane::extension
