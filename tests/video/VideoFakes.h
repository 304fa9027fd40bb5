#pragma once

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/CameraAccess.h"
#include "app/settings/SettingsStore.h"
#include "app/video/Model.h"
#include "tests/pipeline/CaptureFakes.h"

namespace mistvane::fakes {

// QGuiApplication keeps a reference to argc and uses argv for its whole life, hence the statics.
// The application is created on the first call, shared by later ones and never deleted.
inline void ensureApp() {
    static int argc = 1;
    static char name[] = "test-video";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}

struct Device final : CameraDevice {
    std::string uid;
    DeviceType type;
    std::uint32_t transport;
    Device(std::string id, DeviceType t, std::uint32_t tr)
        : uid(std::move(id)), type(t), transport(tr) {}
    std::string uniqueID() const override { return uid; }
    std::string localizedName() const override { return "Camera " + uid; }
    DeviceType deviceType() const override { return type; }
    std::uint32_t transportType() const override { return transport; }
    bool authorized() const override { return true; }
    std::vector<FrameRateRange> videoSupportedFrameRateRanges() const override { return {{1, 30}}; }
    bool lockForConfiguration() override { return true; }
    void setActiveVideoMinFrameDuration(FrameDuration) override {}
    void unlockForConfiguration() override {}
};

inline std::shared_ptr<CameraDevice> builtIn(const std::string& id) {
    return std::make_shared<Device>(id, DeviceType::builtInWideAngleCamera, kTransportBuiltIn);
}
inline std::shared_ptr<CameraDevice> external(const std::string& id,
                                              std::uint32_t transport = kTransportUSB) {
    return std::make_shared<Device>(id, DeviceType::external, transport);
}

// Permission is whatever the test last stored, for whichever device is asked about. Calling a
// stored request does not change it, so a test that grants access sets permission as well.
struct Access final : CameraAccess {
    CameraPermission permission = CameraPermission::authorized;
    int asked = 0;  // status queries
    std::vector<std::function<void(bool)>> requests;
    CameraPermission status(const CameraDevice*) override {
        ++asked;
        return permission;
    }
    void request(std::function<void(bool)> answered) override {
        // Held back unanswered, so the test decides when the reply arrives and what it is.
        requests.push_back(std::move(answered));
    }
};

// The camera space of the capture fakes, where some application may read the virtual camera.
struct ReadCameras final : CameraSystem {
    Cameras inner;
    bool reader = false;

    // Matches on object and selector only; the rest of the address is ignored.
    bool isRunningQuery(cmio::ObjectId o, cmio::PropertyAddress a) const {
        return o == Cameras::kVirtual && a.selector == cmio::kDeviceRunningSomewhere;
    }
    cmio::Status propertyDataSize(cmio::ObjectId o, cmio::PropertyAddress a,
                                  std::uint32_t& size) override {
        if (isRunningQuery(o, a)) {
            size = 4;
            return cmio::Status::ok;
        }
        return inner.propertyDataSize(o, a, size);
    }
    cmio::Status propertyData(cmio::ObjectId o, cmio::PropertyAddress a, std::span<std::byte> out,
                              std::uint32_t& written) override {
        // A buffer under 4 bytes falls through to the inner fake instead of being overrun.
        if (isRunningQuery(o, a) && out.size() >= 4) {
            const std::uint32_t value = reader ? 1 : 0;
            std::memcpy(out.data(), &value, 4);
            written = 4;
            return cmio::Status::ok;
        }
        return inner.propertyData(o, a, out, written);
    }
    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId s, QueueAltered q) override {
        return inner.copyBufferQueue(s, std::move(q));
    }
    cmio::Status startStream(cmio::ObjectId d, cmio::ObjectId s) override {
        return inner.startStream(d, s);
    }
    cmio::Status stopStream(cmio::ObjectId d, cmio::ObjectId s) override {
        return inner.stopStream(d, s);
    }
};

// A model on fakes: a camera object space with the virtual camera, listed devices the test
// sets, settings in memory.
struct Rig {
    ReadCameras space;
    Cameras& cameras = space.inner;
    Log log;
    std::vector<std::shared_ptr<CameraDevice>> devices;
    int listed = 0;
    Access access;
    MemorySettingsStore store;
    std::vector<std::pair<std::string, bool>> reports;
    // Declared last so that it is destroyed first, while the members its callbacks reach through
    // this still exist. For the same reason a Rig must stay at one address.
    std::unique_ptr<Model> model;

    explicit Rig(bool personModel = true) {
        ensureApp();
        model = std::make_unique<Model>(Model::Platform{
            Capture::Platform{space, [] { return std::unique_ptr<CaptureSession>(); },
                              [] { return std::make_unique<Renderer>(); }, [] { return 0.0; }, log},
            [this] {
                ++listed;
                return devices;
            },
            access, store, personModel});
        // Installed after construction, so reports holds only changes made from here on.
        model->setChanged([this](const std::string& s, bool a) { reports.emplace_back(s, a); });
    }

    // Lets every pass of refresh and every report of the driver come back to this thread.
    void settle() {
        // An event handled in one round may queue more work, which the next round picks up; a
        // chain needing more than three rounds is still pending on return.
        for (int i = 0; i < 3; ++i) {
            model->capture().work().sync([] {});
            QCoreApplication::processEvents();
        }
    }
    std::string lastReport() const { return reports.empty() ? "" : reports.back().first; }
};

}  // namespace mistvane::fakes
