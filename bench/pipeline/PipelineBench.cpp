/*
 * Runs the video pipeline inside one process for a fixed time and reports its frame rates and CPU
 * use at three motion steps. A still photo plays the physical camera, Capture renders it with the
 * segmentation network, and the frames go to a counting fake that a reader thread drains, or to
 * the running camera service. Rendered, sent and mask rates come from the statistics lines that
 * Capture logs, which StatisticsLog collects. Set-up and the first status check happen before the
 * clocks start, so they do not count towards the CPU figure.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/pipeline/Capture.h"
#include "app/pipeline/JoinedCameraSystem.h"
#include "app/pipeline/linux/PhysicalCameras.h"
#include "app/pipeline/linux/SampleCamera.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "common/HostClock.h"
#include "common/ThreadCounts.h"
#include "tests/pipeline/CaptureFakes.h"

namespace mistvane {
namespace {

// Adds up the driver's statistics lines.
struct StatisticsLog final : Log {
    // Guards the sums below, as lines may be written from a thread other than the one that reads
    // the totals at the end.
    std::mutex mutex;
    double seconds = 0;
    long frames = 0, sent = 0, masks = 0;
    StatisticsLog() : Log("video") {}
    void write(Priority, std::string_view text) override {
        double fps = 0;
        long f = 0, s = 0, m = 0;
        // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
        std::string line(text);
        if (std::sscanf(line.c_str(), "fps=%lf frames=%ld sent=%ld masks=%ld", &fps, &f, &s, &m) ==
                4 &&
            fps > 0) {
            std::lock_guard lock(mutex);
            // Frames divided by their rate give the time the line covers: 150 frames at 30 fps are
            // 5 s. Other log lines do not match the pattern and are dropped.
            seconds += double(f) / fps;
            frames += f;
            sent += s;
            masks += m;
        }
    }
};

double cpuSeconds() {
    // User and system time of the whole process, with its threads, so the reader thread below is
    // included. A camera service running as its own process is not.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double runSeconds() {
    const char* s = std::getenv("MISTVANE_BENCH_SECONDS");
    double v = s ? std::atof(s) : 20;
    // atof gives 0 for text that is not a number, so a bad or negative setting falls back to 20 s.
    return v > 0 ? v : 20;
}

void SampleCameraIntoVirtualCamera(benchmark::State& state) {
    const int motionStep = int(state.range(0));
    const std::string photo = std::string(MISTVANE_ASSET_DIR) + "/astronaut.png";
    const std::string model = std::string(MISTVANE_ASSET_DIR) + "/" + XnnpackSegmenter::kModelFile;
    std::string error;
    // Made once, outside the measured loop, and shared with the renderer through the factory
    // below, so loading the model does not weigh on the figures.
    std::shared_ptr<Segmenter> segmenter = XnnpackSegmenter::create(
        model, std::size_t(ThreadCounts::forThisProcess().segmenter), error);
    if (!segmenter) {
        state.SkipWithError(("no model: " + error).c_str());
        return;
    }
    // With MISTVANE_BENCH_SERVICE set, frames go to the running mistvane-camera (started with
    // --writer pointing at this program, with a reader attached) instead of a counting reader.
    const bool service = std::getenv("MISTVANE_BENCH_SERVICE") != nullptr;
    for (auto _ : state) {
        // The virtual camera alone, its sink drained at 30 per second by a reader thread.
        fakes::Cameras counting;
        ServiceCameraSystem real;
        // Both systems exist, but only the chosen one is joined to Capture. The cast gives the two
        // branches a common type.
        CameraSystem& virtualCamera = service ? static_cast<CameraSystem&>(real) : counting;
        PhysicalCameras physical([&photo] {
            return std::vector<PhysicalCamera>{{std::make_shared<SampleCameraDevice>(), [&photo] {
                                                    return std::make_unique<SampleCamera>(photo);
                                                }}};
        });
        JoinedCameraSystem cameras(physical, virtualCamera);
        StatisticsLog log;
        // Capture holds references to cameras and log, so it is declared after them and destroyed
        // before them.
        Capture capture(Capture::Platform{cameras, [] { return nullptr; },
                                          [segmenter] {
                                              return std::make_unique<Renderer>(Renderer::Options{
                                                  ThreadCounts::forThisProcess().render,
                                                  BufferPool::memfdAllocator(), segmenter});
                                          },
                                          [] { return HostClock::seconds(); }, log});
        Layout layout;
        layout.setMotion(motionStep);
        std::string status;
        capture.setReport([&status](const std::string& s, bool) { status = s; });
        capture.update(layout, physical.devices().front(), false, true, true);
        // An empty job run through Capture's work queue: when it returns, what update() queued
        // before it has run and status has been reported.
        capture.work().sync([] {});
        // Compared as exact text, so a change of the product's wording for a virtual camera in use
        // has to be made here too. Any other status skips the benchmark with that status as its
        // error.
        if (status != "仮想カメラ使用中") {
            state.SkipWithError(("status " + status).c_str());
            return;
        }
        std::atomic<bool> reading{true};
        std::atomic<long> taken{0};
        std::thread reader([&] {
            auto next = std::chrono::steady_clock::now();
            while (reading) {
                // next advances from its own last value and not from the current time, so a late
                // wake-up does not slow the rate: 33333 µs keeps about 30 reads per second.
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
                if (counting.take()) {
                    ++taken;
                }
            }
        });
        const double cpu0 = cpuSeconds();
        const double t0 = HostClock::seconds();
        // Frames taken while the pipeline was starting are subtracted later, as the reader has
        // been counting since before this point.
        const long taken0 = taken;
        std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds()));
        const double elapsed = HostClock::seconds() - t0;
        const double cpu = cpuSeconds() - cpu0;
        const long takenNow = taken - taken0;
        reading = false;
        reader.join();
        // Capture is stopped from its own work queue, and the sync waits for that before the sums
        // are read.
        capture.work().sync([&] { capture.stop(); });

        std::lock_guard lock(log.mutex);
        state.counters["motion_fps"] = layout.fps();
        // Through the service, a frame counts as output once the service took it.
        state.counters["output_fps"] = service
                                           ? (log.seconds > 0 ? double(log.sent) / log.seconds : 0)
                                           : double(takenNow) / elapsed;
        // Divided by the time the log lines cover and not by elapsed, since those lines do not
        // begin and end with the measured window.
        state.counters["rendered_fps"] = log.seconds > 0 ? double(log.frames) / log.seconds : 0;
        state.counters["sent_fps"] = log.seconds > 0 ? double(log.sent) / log.seconds : 0;
        state.counters["masks_per_s"] = log.seconds > 0 ? double(log.masks) / log.seconds : 0;
        state.counters["cpu_s_per_s"] = cpu / elapsed;
        // The benchmark uses manual time, so this value is what it reports; the set-up above stays
        // out of it.
        state.SetIterationTime(elapsed);
    }
}

// Motion steps 30, 5 and 0.1 frames per second.
BENCHMARK(SampleCameraIntoVirtualCamera)
    ->Arg(6)
    ->Arg(4)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mistvane

BENCHMARK_MAIN();
