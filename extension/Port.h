#pragma once

#include <functional>
#include <string>

#include "common/Log.h"
#include "extension/StreamHost.h"

namespace mistvane::extension {

class Camera;

// Who may write: the team taken from the service's own metadata and the live check of a
// client process (signedNivette).
struct WriterPolicy {
    std::string team;
    std::function<bool(const Client&)> signedNivette;
    // Judges the executable of a client as it connects; `done` gets a pending verdict's end
    // on another thread. Absent: every client stays `unknown`.
    std::function<ExecutableVerdict(Client&, std::function<void(ExecutableVerdict)>)> identify;
};

// Values of a port's stream properties.
struct StreamProperties {
    std::uint32_t activeFormatIndex = 0;
    std::int64_t frameDurationValue = 1;
    std::int32_t frameDurationTimescale = 30;
    // Sink stream only (0 on the source stream).
    std::uint32_t sinkBufferQueueSize = 0;
    std::uint32_t sinkBuffersRequiredForStartup = 0;
    std::uint32_t sinkBufferUnderrunCount = 0;
};

// One stream of the camera: the source (input = false), which anyone may read, or the sink
// (input = true), into which only the authorized writer may put frames.
class Port {
  public:
    Port(Camera& camera, bool input, Log& log, const WriterPolicy& policy);

    bool input() const { return input_; }
    std::string name() const { return input_ ? "Mistvane Input" : "Mistvane"; }
    std::string uid() const;
    StreamProperties properties() const;

    // The host attaches the stream object it made for this port.
    void attach(Stream& stream) { stream_ = &stream; }
    Stream& stream() { return *stream_; }
    bool attached() const { return stream_ != nullptr; }

    bool authorizedToStartStream(const ClientRef& client);
    ExecutableVerdict identify(Client& client, std::function<void(ExecutableVerdict)> done) const {
        return policy_.identify ? policy_.identify(client, std::move(done))
                                : ExecutableVerdict::unknown;
    }
    void startStream();
    void stopStream();

    const ClientRef& writer() const { return writer_; }

  private:
    Camera& camera_;
    bool input_;
    Log& log_;
    const WriterPolicy& policy_;
    Stream* stream_ = nullptr;
    ClientRef writer_;
};

}  // namespace mistvane::extension
