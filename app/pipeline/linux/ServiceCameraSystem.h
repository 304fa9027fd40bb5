#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/CameraSystem.h"
#include "common/CameraProtocol.h"
#include "common/Sample.h"

namespace mistvane {

// The part of the camera object space that mistvane-camera publishes, asked over its Unix
// socket: the system object's device list and the virtual device, its streams and the sink
// stream's queue. Object ids are the service's own (system 1, device 2, streams 3 and 4).
// Connects on first use and again after the service went away; a call that cannot reach the
// service answers `unavailable`. Not synchronised: one serial context per instance.
class ServiceCameraSystem : public CameraSystem {
  public:
    static constexpr int kReplyTimeoutMs = 1000;

    // `socketPath` empty = $XDG_RUNTIME_DIR/mistvane/camera.sock.
    explicit ServiceCameraSystem(std::string socketPath = {});
    ~ServiceCameraSystem() override;
    ServiceCameraSystem(const ServiceCameraSystem&) = delete;
    ServiceCameraSystem& operator=(const ServiceCameraSystem&) = delete;

    cmio::Status propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress address,
                                  std::uint32_t& size) override;
    cmio::Status propertyData(cmio::ObjectId object, cmio::PropertyAddress address,
                              std::span<std::byte> out, std::uint32_t& written) override;
    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId stream,
                                                 QueueAltered altered) override;
    cmio::Status startStream(cmio::ObjectId device, cmio::ObjectId stream) override;
    cmio::Status stopStream(cmio::ObjectId device, cmio::ObjectId stream) override;

    void setReadersHandler(ReadersHandler handler) override {
        readersHandler_ = std::move(handler);
    }
    int noticeFd() const override { return socket_.get(); }
    void readNotices() override { pump(0); }

    bool connectedToService() const { return socket_.get() >= 0; }

  private:
    class Queue;
    friend class Queue;

    struct Registration {
        std::uint32_t id = 0;
        dev_t device = 0;
        ino_t inode = 0;
        int inFlight = 0;  // enqueues the service has not released yet
        std::uint64_t lastUse = 0;
        // The buffer object of the last enqueue. While it lives, nobody has drawn a new
        // picture into it (a pool hands out a fresh object for every new picture).
        std::weak_ptr<PixelBuffer> last;
    };

    bool ensureConnected();
    void disconnect();
    std::optional<protocol::Message> request(const protocol::Message& message, int fd = -1);
    // Reads whatever the service sent; false when the connection broke.
    bool pump(int timeoutMs);
    void notice(const protocol::Message& message);
    cmio::Status enqueue(const Sample& sample);
    std::optional<std::uint32_t> registrationFor(const Sample& sample, bool& samePicture);

    std::string path_;
    protocol::OwnedFd socket_;
    std::uint32_t nextRequest_ = 1;
    std::optional<protocol::Message> reply_;
    std::uint32_t awaited_ = 0;

    // Sink-stream state of this connection.
    Queue* queue_ = nullptr;
    std::uint64_t sequence_ = 0;
    std::uint64_t uses_ = 0;
    std::uint32_t nextBuffer_ = 1;
    // Enqueues the service has not released yet, each holding its sample (and so its pool
    // buffer). A few at a time; kept in reserved storage so a send does not allocate.
    struct InFlight {
        std::uint64_t sequence = 0;
        std::uint32_t buffer = 0;
        bool queued = true;  // not consumed yet
        Sample sample;
    };
    std::vector<InFlight> inFlight_;
    std::size_t queuedCount() const;
    void forgetInFlight();
    std::map<std::uint32_t, Registration> registrations_;
    ReadersHandler readersHandler_;
};

}  // namespace mistvane
