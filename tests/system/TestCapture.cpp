// mistvane-test-capture: the frame driver as the video process runs it, with the sample
// camera and the real camera service, but without a window:
//
//   mistvane-test-capture [--seconds S] [--motion STEP]
//
// Once a second it asks the sink whether the virtual camera has a reader and updates the
// capture with that demand, as the video process model does. It prints one line per status
// change: "status <active 0|1> <ns> <text>", and the driver's log as "log <text>".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/pipeline/Capture.h"
#include "app/pipeline/JoinedCameraSystem.h"
#include "app/pipeline/linux/GstCaptureSession.h"
#include "app/pipeline/linux/PhysicalCameras.h"
#include "app/pipeline/linux/SampleCamera.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "common/HostClock.h"
#include "common/ThreadCounts.h"

using namespace mistvane;

namespace {
volatile sig_atomic_t stopping = 0;

// The driver's log lines on standard output, so the test reads them wherever the journal is.
struct PrintedLog final : Log {
    PrintedLog() : Log("video") {}
    void write(Priority, std::string_view text) override {
        std::printf("log %.*s\n", int(text.size()), text.data());
    }
};
void onSignal(int) {
    stopping = 1;
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int motion = 6;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--motion") {
            motion = std::atoi(argv[i + 1]);
        }
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    PrintedLog log;
    std::string error;
    std::shared_ptr<Segmenter> segmenter = XnnpackSegmenter::create(
        std::string(MISTVANE_ASSET_DIR) + "/" + XnnpackSegmenter::kModelFile,
        std::size_t(ThreadCounts::forThisProcess().segmenter), error);
    if (!segmenter) {
        std::fprintf(stderr, "no model: %s\n", error.c_str());
        return 1;
    }
    PhysicalCameras physical(
        PhysicalCameras::linuxCameras(true, std::string(MISTVANE_ASSET_DIR) + "/astronaut.png"));
    ServiceCameraSystem service;
    JoinedCameraSystem cameras(physical, service);
    Capture capture(Capture::Platform{cameras, GstCaptureSession::factory(),
                                      [segmenter] {
                                          return std::make_unique<Renderer>(Renderer::Options{
                                              ThreadCounts::forThisProcess().render,
                                              BufferPool::memfdAllocator(), segmenter});
                                      },
                                      [] { return HostClock::seconds(); }, log});
    std::string last;
    capture.setReport([&last](const std::string& text, bool active) {
        if (text != last) {
            std::printf("status %d %lld %s\n", active ? 1 : 0,
                        static_cast<long long>(HostClock::nanoseconds()), text.c_str());
            last = text;
        }
    });
    Layout layout;
    layout.setMotion(motion);
    const double end = HostClock::seconds() + seconds;
    while (!stopping && HostClock::seconds() < end) {
        std::shared_ptr<CameraDevice> camera;
        for (auto& d : physical.devices()) {
            if (d->uniqueID() == SampleCamera::kUniqueID) {
                camera = d;
            }
        }
        bool demand = false, available = false;
        capture.work().sync([&] {
            demand = capture.sink().hasReader();
            available = capture.sink().find().has_value();
        });
        capture.update(layout, camera, false, demand, available);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    capture.work().sync([&] { capture.stop(); });
    return 0;
}
