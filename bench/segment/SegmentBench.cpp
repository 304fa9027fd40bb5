// Person mask of one 1280 × 720 NV12 camera frame: pre-processing, inference and the mask
// scan of Renderer::mask, on 1 and 2 inference threads and on the count the product takes for
// this process's cores (argument 0). Target: at most 2 ms on one thread.
// Also the edge-aware scale of a new mask, alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/pipeline/AdaptiveMask.h"
#include "app/pipeline/MaskRefiner.h"
#include "app/pipeline/Renderer.h"
#include "app/pipeline/linux/TfliteReader.h"
#include "app/pipeline/linux/XnnpackNetwork.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "app/pipeline/linux/XnnpackSegmenterInput.h"
#include "common/ThreadCounts.h"
#include "tests/pipeline/TestPictures.h"

namespace mistvane {
namespace {

const std::string kModel = std::string(MISTVANE_ASSET_DIR) + "/" + XnnpackSegmenter::kModelFile;

// Argument 0 stands for the count the product ships with for the cores this process may use.
size_t inferenceThreads(benchmark::State& state) {
    const auto asked = size_t(state.range(0));
    const size_t threads = asked ? asked : size_t(ThreadCounts::forThisProcess().segmenter);
    state.SetLabel((asked ? "" : "as shipped: ") + std::to_string(threads) + " threads on " +
                   std::to_string(availableCores()) + " cores");
    return threads;
}

std::shared_ptr<Segmenter> segmenter(size_t threads) {
    std::string error;
    std::shared_ptr<Segmenter> s = XnnpackSegmenter::create(kModel, threads, error);
    if (!s) {
        std::fprintf(stderr, "bench-segment: %s\n", error.c_str());
        std::exit(1);
    }
    return s;
}

void MaskOfCameraFrame(benchmark::State& state) {
    Renderer::Options options;
    options.threads = 1;
    options.segmenter = segmenter(inferenceThreads(state));
    Renderer renderer(std::move(options));
    auto frame = testing::astronautFrame(PixelFormat::NV12, 1280, 720);
    for (auto _ : state) {
        auto mask = renderer.mask(*frame);
        if (!mask)
            state.SkipWithError("no person found");
        benchmark::DoNotOptimize(mask);
    }
}
BENCHMARK(MaskOfCameraFrame)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// The network alone, to show what pre-processing and the scan add.
void InferenceOnly(benchmark::State& state) {
    std::string error;
    auto graph = TfliteReader::readFile(kModel, error);
    auto net = graph ? XnnpackNetwork::create(*graph, inferenceThreads(state), error) : nullptr;
    if (!net) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(net->run());
}
BENCHMARK(InferenceOnly)->ArgName("threads")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The network as the product hands it to XNNPACK (faster:1) against its operations as read
// (faster:0), on the shipped thread count. Both run in turn in every case, so that both meet
// the same machine (it drifts by tens of percent from minute to minute); each case times only
// its own runs.
void InferenceFormulation(benchmark::State& state) {
    using F = XnnpackNetwork::Formulation;
    std::string error;
    auto graph = TfliteReader::readFile(kModel, error);
    const auto threads = size_t(ThreadCounts::forThisProcess().segmenter);
    auto fast = graph ? XnnpackNetwork::create(*graph, threads, error, F::Faster) : nullptr;
    auto read = graph ? XnnpackNetwork::create(*graph, threads, error, F::AsRead) : nullptr;
    if (!fast || !read) {
        state.SkipWithError(error.c_str());
        return;
    }
    XnnpackNetwork& mine = state.range(0) ? *fast : *read;
    XnnpackNetwork& other = state.range(0) ? *read : *fast;
    for (auto _ : state) {
        other.run();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(mine.run());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetLabel(std::to_string(threads) + " threads");
}
BENCHMARK(InferenceFormulation)
    ->ArgName("faster")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The camera frame → network input step alone (1280 × 720 NV12, a new frame each time, as a
// camera's are cold), on the wide and on the plain road; and the mask bytes made of the
// network's output.
void InputOfCameraFrame(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    XnnpackSegmenterInput input(256, 144, wide);
    std::vector<PixelBufferPtr> frames;
    for (int i = 0; i < int(state.range(1)); ++i)
        frames.push_back(testing::astronautFrame(PixelFormat::NV12, 1280, 720));
    std::vector<float> rgb(256 * 144 * 3);
    size_t k = 0;
    for (auto _ : state) {
        const PixelBuffer& f = *frames[k++ % frames.size()];
        auto lock = f.lockReadOnly();
        benchmark::DoNotOptimize(input.fill(*lock, f.range(), rgb.data()));
    }
    state.SetLabel(wide ? "wide" : "plain");
}
BENCHMARK(InputOfCameraFrame)
    ->ArgNames({"wide", "frames"})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

void MaskBytes(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    std::vector<float> p(256 * 144);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = float(i % 1000) / 999.0f;
    std::vector<uint8_t> out(p.size());
    for (auto _ : state) {
        maskBytes(p.data(), int(p.size()), out.data(), wide);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(wide ? "wide" : "plain");
}
BENCHMARK(MaskBytes)->ArgName("wide")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The network after other work went through the caches: between two runs a buffer of the
// given size is read and written back with ordinary stores (memset would not do: for a buffer
// of megabytes it stores past the caches). On the shipped thread count. Measured on the
// development machine this costs the network nothing worth noting; in the video process a
// second run straight after the first is as slow as the first, so what slows masks there is
// the machine around them, not caches the frames emptied.
void InferenceAfterFrames(benchmark::State& state) {
    std::string error;
    auto graph = TfliteReader::readFile(kModel, error);
    auto net = graph ? XnnpackNetwork::create(
                           *graph, size_t(ThreadCounts::forThisProcess().segmenter), error)
                     : nullptr;
    if (!net) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<uint8_t> pixels(size_t(state.range(0)) << 20);
    uint8_t v = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++v;
        for (uint8_t& p : pixels)
            p = uint8_t(p + v);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
        state.ResumeTiming();
        benchmark::DoNotOptimize(net->run());
    }
}
BENCHMARK(InferenceAfterFrames)
    ->ArgName("mib")
    ->Arg(0)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);

// The edge-aware scale of a new mask to its camera picture (once per new mask), on the
// calling thread as the pipeline runs it. Target: at most 1.5 ms for 1280 × 720. On one
// picture (warm), or on eight copies of it in turn (cold, as a camera's frames are).
void RefineNewMask(benchmark::State& state) {
    const int w = int(state.range(0)), h = w * 9 / 16;
    const PixelFormat format = state.range(1) ? PixelFormat::BGRA : PixelFormat::NV12;
    std::vector<PixelBufferPtr> frames;
    for (int i = 0; i < int(state.range(2)); ++i)
        frames.push_back(testing::astronautFrame(format, w, h));
    auto mask = segmenter(1)->segment(*testing::astronautFrame(PixelFormat::NV12, w, h));
    if (!frames[0] || !mask) {
        state.SkipWithError("no picture or mask");
        return;
    }
    MaskRefiner refiner;
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(refiner.refine(*frames[k++ % frames.size()], *mask));
    state.SetLabel(format == PixelFormat::BGRA ? "BGRA" : "NV12");
}
BENCHMARK(RefineNewMask)
    ->ArgNames({"width", "bgra", "frames"})
    ->Args({1280, 0, 1})
    ->Args({1280, 0, 8})
    ->Args({1920, 0, 1})
    ->Args({640, 0, 1})
    ->Args({1280, 1, 1})
    ->Unit(benchmark::kMillisecond);

// A still frame that reuses the cached mask: the luma grid comparison only, on one frame
// (warm) or on eight frames of the same picture in turn (cold, as a camera's frames are).
void StillFrameReuse(benchmark::State& state) {
    AdaptiveMask adaptive;
    std::vector<PixelBufferPtr> frames;
    for (int i = 0; i < int(state.range(0)); ++i)
        frames.push_back(testing::astronautFrame(PixelFormat::NV12, 1280, 720));
    auto mask = PixelBuffer::create(PixelFormat::OneComponent8, 256, 144);
    adaptive.resolve(*frames[0], 0, [&] { return mask; });
    double t = 0;
    size_t k = 0;
    for (auto _ : state) {
        // Stay within the mask's lifetime so every frame is a reuse.
        t = t < 0.1 ? t + 1e-6 : 1e-6;
        benchmark::DoNotOptimize(
            adaptive.resolve(*frames[k++ % frames.size()], t, [&] { return mask; }));
    }
}
BENCHMARK(StillFrameReuse)->ArgName("frames")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mistvane

BENCHMARK_MAIN();
