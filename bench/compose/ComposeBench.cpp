// compose + frame of a 1280 × 720 NV12 camera picture with a 256 × 144 person mask (or one of
// a refined mask's 640 × 360) into a 1920 × 1080 BGRA output buffer; the same for the sample
// camera's frames with their own masks, made as the product makes them; beside the time to fill
// such a buffer with a constant (what writing the whole canvas costs; the renderer writes only the
// person's rows and whitens what a reused buffer held outside them). Figures are per frame.

#include "app/pipeline/Renderer.h"
#include "app/pipeline/linux/SampleCamera.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "common/BufferPool.h"
#include "common/ThreadCounts.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace mistvane {
namespace {

std::shared_ptr<PixelBuffer> camera(ColorRange range) {
    auto b = PixelBuffer::create(PixelFormat::NV12, 1280, 720, range);
    for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x) {
            b->data(0)[y * b->stride(0) + x] = static_cast<std::uint8_t>((x * 3 + y * 5) & 0xFF);
        }
    }
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 640; ++x) {
            std::uint8_t* c = b->data(1) + y * b->stride(1) + 2 * x;
            c[0] = static_cast<std::uint8_t>(64 + (x & 127));
            c[1] = static_cast<std::uint8_t>(64 + (y & 127));
        }
    }
    return b;
}

// kind 0: a person (head and shoulders, about 40 % of the picture) with soft edges;
// kind 1: person everywhere (every pixel takes the full path);
// kind 2: the person of kind 0 at the size of a refined mask (640 × 360, see MaskRefiner);
// kinds 3 and 4: as kinds 2 and 0, but a new mask every frame (as while the person moves),
// where kinds 0 … 2 reuse one mask as the adaptive refresh does while the picture is still;
// kind 5: as kind 2, a new mask every third frame (motion 30 while the person moves: about
// ten masks a second).
std::shared_ptr<PixelBuffer> mask(int kind) {
    const bool refined = kind == 2 || kind == 3 || kind == 5;
    const int w = refined ? 640 : 256, h = refined ? 360 : 144;
    auto b = PixelBuffer::create(PixelFormat::OneComponent8, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double v = 255;
            if (kind != 1) {
                const double mx = x * 256.0 / w, my = y * 144.0 / h;
                const double head = std::hypot((mx - 128) / 30.0, (my - 50) / 38.0);
                const double body = my > 85 ? std::fabs(mx - 128) / (60.0 + (my - 85)) : 2;
                const double d = std::min(head, body);
                v = std::clamp((1.1 - d) * 5 * 255, 0.0, 255.0);
            }
            b->data(0)[y * b->stride(0) + x] = static_cast<std::uint8_t>(v);
        }
    }
    return b;
}

// Arguments: size × 100, transparency, saturation, threads (0: the count the product takes for
// this process's cores), mask kind, and 1 for a video-range camera (as the sample camera's)
// where 0 is full range (as a JPEG camera's).
void BM_ComposeFrame(benchmark::State& state) {
    Renderer::Options options;
    const int asked = static_cast<int>(state.range(3));
    options.threads = asked ? asked : ThreadCounts::forThisProcess().render;
    Renderer renderer(options);
    const auto picture = camera(state.range(5) ? ColorRange::Video : ColorRange::Full);
    // Two masks taken in turn stand for a new mask at every frame (or every third).
    const int kind = static_cast<int>(state.range(4));
    const std::shared_ptr<PixelBuffer> masks[] = {mask(kind), mask(kind)};
    const int every = kind == 5 ? 3 : kind >= 3 ? 1 : 0;
    std::size_t frames = 0;
    Layout layout;
    layout.size = static_cast<double>(state.range(0)) / 100;
    layout.x = 0.5;
    layout.y = 0.725;
    layout.transparencyPercent = state.range(1);
    layout.saturationPercent = state.range(2);
    // As in the running pipeline, the last samples stay held (re-send picture, sink queue of
    // 2), so each frame is written into another of the four pool buffers.
    std::deque<Sample> held;
    for (auto _ : state) {
        const auto& person = masks[every ? frames++ / every % 2 : 0];
        auto sample = renderer.frame(renderer.compose(picture, person, layout));
        if (!sample) {
            state.SkipWithError("no output buffer");
            break;
        }
        benchmark::DoNotOptimize(sample->buffer->data(0));
        held.push_back(std::move(*sample));
        if (held.size() > 3) {
            held.pop_front();
        }
    }
    constexpr const char* labels[] = {"person mask",
                                      "full mask",
                                      "refined-size person mask",
                                      "refined-size person mask, new each frame",
                                      "person mask, new each frame",
                                      "refined-size person mask, new every third frame"};
    state.SetLabel(std::string(labels[kind]) + (state.range(5) ? ", video range" : "") +
                   (asked ? ""
                          : ", as shipped: " + std::to_string(options.threads) + " threads on " +
                                std::to_string(availableCores()) + " cores"));
}

void composeArguments(benchmark::internal::Benchmark* b) {
    for (int size : {55, 100, 200}) {
        for (int transparency : {0, 40}) {
            for (int saturation : {100, 50}) {
                for (int threads : {0, 1, 2}) {
                    b->Args({size, transparency, saturation, threads, 0, 0});
                }
            }
        }
    }
    // The target case once more with every pixel on the full path.
    b->Args({55, 40, 50, 0, 1, 0});
    b->Args({55, 40, 50, 1, 1, 0});
    b->Args({55, 40, 50, 2, 1, 0});
    // The default look and the target case with a refined mask's size.
    for (int kind : {2, 3}) {
        for (int threads : {1, 2}) {
            b->Args({55, 0, 100, threads, kind, 0});
            b->Args({100, 0, 100, threads, kind, 0});
            b->Args({55, 40, 50, threads, kind, 0});
        }
    }
    // The plain mask, new each frame, for comparison.
    b->Args({55, 0, 100, 1, 4, 0});
    // As the product runs at motion 30 on the sample camera with the default look: the
    // shipped thread count, refined masks, reused or new every third frame or every frame.
    for (int kind : {2, 5, 3}) {
        b->Args({55, 0, 100, 0, kind, 1});
    }
}

BENCHMARK(BM_ComposeFrame)
    ->ArgNames({"size", "transparency", "saturation", "threads", "mask", "video"})
    ->Apply(composeArguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sample camera of `--sample-camera` at the default look, frame after frame as it sways
// at 30 per second, with masks of its own frames made before timing by the product's
// segmenter and refinement. Arguments: threads (0: the count the product takes for this
// process's cores), frames per mask (3: a new mask every third frame, as at motion 30 while
// the picture changes, about ten a second; 0: one still frame and its mask throughout).
void BM_SampleCamera(benchmark::State& state) {
    std::string error;
    const std::string assets = MISTVANE_ASSET_DIR;
    Renderer::Options options;
    const int asked = static_cast<int>(state.range(0));
    options.threads = asked ? asked : ThreadCounts::forThisProcess().render;
    options.segmenter = XnnpackSegmenter::create(assets + "/" + XnnpackSegmenter::kModelFile,
                                                 ThreadCounts::forThisProcess().segmenter, error);
    if (!options.segmenter) {
        state.SkipWithError(("no segmenter: " + error).c_str());
        return;
    }
    Renderer renderer(options);
    SampleCamera camera(assets + "/astronaut.png");
    if (!camera.load()) {
        state.SkipWithError("no sample photo");
        return;
    }
    constexpr int kFrames = 30;
    const int every = static_cast<int>(state.range(1));
    std::vector<PixelBufferPtr> masks;
    for (int k = 0; k < (every ? kFrames / every : 1); ++k) {
        masks.push_back(renderer.mask(*camera.frameAt(k * every / SampleCamera::kRate)));
        if (!masks.back()) {
            state.SkipWithError("no person found");
            return;
        }
    }
    const Layout layout;
    std::deque<Sample> held;
    std::size_t frames = 0;
    PaintedArea area;
    for (auto _ : state) {
        const int i = every ? static_cast<int>(frames++ % kFrames) : 0;
        auto picture = camera.frameAt(i / SampleCamera::kRate);
        auto sample =
            renderer.frame(renderer.compose(picture, masks[every ? i / every : 0], layout));
        if (!sample) {
            state.SkipWithError("no output buffer");
            break;
        }
        area = sample->painted.value_or(PaintedArea{});
        held.push_back(std::move(*sample));
        if (held.size() > 3) {
            held.pop_front();
        }
    }
    char label[160];
    std::snprintf(label, sizeof label, "%s, painted %d x %d%s",
                  every ? "a new mask every third frame" : "one still frame", area.width,
                  area.height,
                  asked ? ""
                        : (", as shipped: " + std::to_string(options.threads) + " threads on " +
                           std::to_string(availableCores()) + " cores")
                              .c_str());
    state.SetLabel(label);
}
BENCHMARK(BM_SampleCamera)
    ->ArgNames({"threads", "frames_per_mask"})
    ->Args({0, 3})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Constant fills of whole output buffers from a pool of four, taken in turn as the frames
// above are (argument 4), or always the same buffer (argument 1).
void BM_FillConstant(benchmark::State& state) {
    BufferPool pool;
    std::vector<std::shared_ptr<PixelBuffer>> buffers;
    for (int i = 0; i < state.range(0); ++i) {
        buffers.push_back(pool.acquire());
        if (!buffers.back()) {
            state.SkipWithError("no output buffer");
            return;
        }
    }
    const std::size_t bytes =
        buffers[0]->stride(0) * static_cast<std::size_t>(buffers[0]->height());
    std::size_t next = 0;
    for (auto _ : state) {
        std::memset(buffers[next]->data(0), 0xFF, bytes);
        benchmark::ClobberMemory();
        next = (next + 1) % buffers.size();
    }
}
BENCHMARK(BM_FillConstant)
    ->ArgName("buffers")
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mistvane

BENCHMARK_MAIN();
