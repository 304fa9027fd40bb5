// The camera service between real peers (private PipeWire, the test writer, a GStreamer
// reader): the service's CPU time per forwarded frame and per white frame, and latency from
// the writer's stamp, and from the service's forwarding, to the reader. Forwarded frames are
// measured in the layouts readers really take (BGRx: GStreamer; I420: Chromium; BGRA:
// Firefox; and, with the painted area only, the node's other two, NV12 and YUY2), with the painted
// area the app's frames carry (the person at the default layout on the sample photo, measured once
// with mistvane-render: 594 × 583 at 663, 497, here grown to even edges) and, for comparison,
// without one (every frame copied whole).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "app/pipeline/Sink.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "common/BufferPool.h"
#include "common/Sample.h"
#include "extension/Camera.h"
#include "extension/ExtensionHost.h"
#include "tests/system/ProcessRig.h"

namespace {

using mistvane::rig::Child;
namespace rig = mistvane::rig;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The floor of a forwarded frame: one 1920x1080 BGRA copy out of a shared mapping into
// another, the copy the PipeWire output has to make. The sources rotate through four buffers
// as the writer's pool does, so they are not all still in cache. Median, in milliseconds.
double copyFloorMs(int rounds) {
    const std::size_t n = 1920u * 1080u * 4u;
    auto map = [&](const char* name) -> std::uint8_t* {
        const int fd = memfd_create(name, MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(n)) != 0) {
            return nullptr;
        }
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    };
    std::uint8_t* to = map("to");
    std::vector<std::uint8_t*> from;
    for (int i = 0; i < 4; ++i) {
        from.push_back(map("from"));
    }
    if (to == nullptr || std::count(from.begin(), from.end(), nullptr) != 0) {
        return -1;
    }
    std::memset(to, 0, n);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        std::uint8_t* source = from[static_cast<std::size_t>(i % 4)];
        std::memset(from[static_cast<std::size_t>((i + 1) % 4)], i, n);  // the writer at work
        const auto t0 = rig::monotonicNs();
        std::memcpy(to, source, n);
        benchmark::DoNotOptimize(to);
        times.push_back((rig::monotonicNs() - t0) / 1e6);
    }
    for (auto* f : from) {
        munmap(f, n);
    }
    munmap(to, n);
    return percentile(times, 0.5);
}

const char* const kFormats[] = {"BGRx", "I420", "BGRA", "NV12", "YUY2"};
const char* const kPainted = "656,496,608,584";

void run(benchmark::State& state, bool withWriter, const char* format, bool painted) {
    for (auto _ : state) {
        rig::PipeWire pipewire;
        std::string error;
        if (!pipewire.start(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const std::string bin = MISTVANE_BINARY_DIR;
        const std::string dir = pipewire.runtimeDir();
        const std::string writerBinary = bin + "/tests/system/mistvane-test-writer";
        auto service = rig::startCameraService(pipewire, writerBinary);
        if (!service) {
            state.SkipWithError("the camera service did not come up");
            return;
        }
        std::unique_ptr<Child> writer;
        std::vector<std::string> area;
        if (painted) {
            area = {"--painted", kPainted};
        }
        if (withWriter) {
            std::vector<std::string> args{writerBinary};
            args.insert(args.end(), area.begin(), area.end());
            writer = Child::spawn(args, pipewire.env(), dir + "/writer.log");
        }
        const double seconds = 5;
        std::vector<std::string> readerArgs{bin + "/tests/system/mistvane-test-reader", "--seconds",
                                            "5", "--format", format};
        readerArgs.insert(readerArgs.end(), area.begin(), area.end());
        auto reader = Child::spawn(readerArgs, pipewire.env(), dir + "/reader.log");
        // Measure once the pipeline has settled, until shortly before the reader leaves.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::int64_t from = rig::monotonicNs();
        const std::int64_t cpuFrom = rig::cpuTimeNs(service->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const std::int64_t to = rig::monotonicNs();
        const std::int64_t cpuTo = rig::cpuTimeNs(service->pid());
        reader->wait(static_cast<int>(seconds * 1000) + 10000);
        if (writer) {
            writer->stop();
        }
        service->stop();

        const auto frames = rig::readerFrames(rig::readFile(dir + "/reader.log"));
        std::size_t counted = 0;
        std::vector<double> writerToReader;
        std::vector<double> forwardToReader;
        const std::string wanted = withWriter ? "pattern" : "white";
        for (const auto& f : frames) {
            if (f.arrival < from || f.arrival > to || f.kind != wanted) {
                continue;
            }
            ++counted;
            // A YUV reader cannot read the writer's stamp out of the picture: it prints 0.
            if (withWriter && f.writerPts > 0) {
                writerToReader.push_back((f.arrival - f.writerPts) / 1e6);
            }
            if (f.forwarded > 0) {
                forwardToReader.push_back((f.arrival - f.forwarded) / 1e6);
            }
        }
        if (counted == 0) {
            state.SkipWithError("the reader saw no frames of the expected kind");
            return;
        }
        const double cpuMs = (cpuTo - cpuFrom) / 1e6;
        state.counters["frame_copy_floor_ms"] = copyFloorMs(30);
        state.SetIterationTime((to - from) / 1e9);
        state.counters["frames"] = static_cast<double>(counted);
        state.counters["fps"] = counted / ((to - from) / 1e9);
        state.counters["service_cpu_ms_per_frame"] = cpuMs / static_cast<double>(counted);
        state.counters["forward_to_reader_ms_median"] = percentile(forwardToReader, 0.5);
        if (!writerToReader.empty()) {
            state.counters["writer_to_reader_ms_median"] = percentile(writerToReader, 0.5);
            state.counters["writer_to_reader_ms_p90"] = percentile(writerToReader, 0.9);
        }
    }
}

// Arguments: the reader's layout (0 BGRx, 1 I420, 2 BGRA, 3 NV12, 4 YUY2) and whether frames
// carry their painted area (1) or not (0).
void BM_ServiceForwardedFrame(benchmark::State& state) {
    const char* format = kFormats[state.range(0)];
    const bool painted = state.range(1) != 0;
    state.SetLabel(std::string(format) + (painted ? " painted area" : " whole picture"));
    run(state, true, format, painted);
}
void BM_ServiceWhiteFrame(benchmark::State& state) {
    run(state, false, "BGRx", false);
}

BENCHMARK(BM_ServiceForwardedFrame)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceWhiteFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The service's own work per forwarded frame, without any output's copy: the host, the
// camera's checks and re-stamping, the protocol both ways, on the service's loop thread.
class CountingOutput : public mistvane::extension::Output {
  public:
    std::atomic<int> frames{0};
    std::string name() const override { return "counting"; }
    bool available() const override { return true; }
    bool hasReaders() const override { return true; }
    void send(const mistvane::extension::OutputFrame& frame) override {
        if (!frame.white) {
            ++frames;
        }
    }
};

std::int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BM_ServiceLoopPerForwardedFrame(benchmark::State& state) {
    using namespace mistvane;
    using namespace mistvane::extension;
    const std::string dir = "/tmp/mistvane-bench-" + std::to_string(getpid());
    const std::string path = dir + "/mistvane/camera.sock";
    std::filesystem::create_directories(dir);
    EventLoop loop;
    LoopQueue queue(loop);
    Log log("extension");
    auto camera = Camera::create(
        queue, log, WriterPolicy{"ABCDE12345", [](const Client&) { return true; }, nullptr});
    ExtensionHost host(loop, queue, log, *camera);
    std::string error;
    host.serve(listenOnServiceSocket(path, error));
    auto output = std::make_unique<CountingOutput>();
    auto* counting = output.get();
    host.addOutput(std::move(output));
    std::thread thread([&] { loop.run(); });
    // The loop thread's CPU time, read on that thread.
    auto loopCpu = [&] {
        std::promise<std::int64_t> p;
        loop.post([&] { p.set_value(threadCpuNs()); });
        return p.get_future().get();
    };
    {
        ServiceCameraSystem system(path);
        Sink sink(system);
        BufferPool pool;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the clock is running
        if (!sink.start()) {
            state.SkipWithError("the sink did not start");
        }
        for (auto _ : state) {
            const int framesBefore = counting->frames;
            const std::int64_t cpuBefore = loopCpu();
            const std::int64_t t0 = rig::monotonicNs();
            std::int64_t next = t0;
            while (rig::monotonicNs() - t0 < 4'000'000'000) {
                if (auto buffer = pool.acquire()) {
                    Sample sample;
                    sample.buffer = std::move(buffer);
                    sample.presentationNanoseconds = rig::monotonicNs();
                    sink.send(sample);
                }
                next += 33'333'333;
                std::this_thread::sleep_for(std::chrono::nanoseconds(next - rig::monotonicNs()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int frames = counting->frames - framesBefore;
            state.SetIterationTime((rig::monotonicNs() - t0) / 1e9);
            state.counters["frames"] = frames;
            state.counters["loop_cpu_ms_per_frame"] =
                frames > 0 ? (loopCpu() - cpuBefore) / 1e6 / frames : -1;
        }
        sink.stop();
    }
    loop.post([&] { loop.quit(); });
    thread.join();
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ServiceLoopPerForwardedFrame)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
