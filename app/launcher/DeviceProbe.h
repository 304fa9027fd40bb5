#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline/CameraSystem.h"
#include "app/pipeline/Sink.h"

namespace mistvane {

// What one poll learns about the virtual device.
struct DeviceFacts {
    std::optional<std::uint32_t> device;  // absent: not found
    bool running = false;                 // some application reads it
};

// Looks the virtual device up in the camera object space for the launcher's poll. The
// answer always runs on the thread that owns the probe (the main thread).
class DeviceProbe {
  public:
    using Answer = std::function<void(const DeviceFacts&)>;
    virtual ~DeviceProbe() = default;
    // Asks once. While an earlier question is still open this one is kept and asked as soon
    // as that is answered (only the newest such one); false then.
    virtual bool ask(Answer answer) = 0;

    // The facts as the detector reads them, on the caller's thread.
    static DeviceFacts look(Sink& detector);
};

// Asks on the caller's thread and answers before returning: for object spaces that never
// wait (tests, fakes).
class InlineDeviceProbe final : public DeviceProbe {
  public:
    explicit InlineDeviceProbe(CameraSystem& cameras);
    bool ask(Answer answer) override;

  private:
    Sink detector_;
};

// Owns the object space on a thread of its own, so that a camera service that is slow to
// answer (stopped, or busy) never holds up the main thread. The thread also waits on the
// space's notice descriptor and reads the readers notices the moment they come; answers and
// notices are posted back to the owner's thread. Those still on their way when the probe is
// destroyed are dropped.
class ThreadedDeviceProbe final : public DeviceProbe {
  public:
    using Readers = std::function<void(const std::vector<std::string>& readers)>;

    // `readers` runs on the owner's thread for each notice.
    ThreadedDeviceProbe(std::unique_ptr<CameraSystem> cameras, Readers readers);
    ~ThreadedDeviceProbe() override;
    bool ask(Answer answer) override;

  private:
    void run();
    void answered(const DeviceFacts& facts);

    QObject context_;  // posts are delivered through it on the owner's thread
    Readers readers_;
    std::unique_ptr<CameraSystem> cameras_;  // used on the thread only
    std::unique_ptr<Sink> detector_;
    // Owner's thread only.
    Answer open_;     // the question being asked
    Answer waiting_;  // the one asked meanwhile
    // Shared with the thread.
    std::mutex mutex_;
    bool question_ = false;
    bool stop_ = false;
    int wake_ = -1;  // eventfd: a question or the stop
    std::thread thread_;
};

}  // namespace mistvane
