// Costs of the v4l2loopback output per 1080p frame: BGRA conversion to each device layout, a
// new picture through the whole output (conversion + copy into the device buffer + queue), and
// a re-sent held picture (the same content again: no conversion, no copy once the device's
// buffers hold it). The device is the in-memory fake, so only our own work is measured.
#include "extension/v4l2/FrameConverter.h"
#include "extension/v4l2/LoopbackOutput.h"
#include "tests/extension/v4l2/FakeV4l2OutputKernel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using mistvane::v4l2::FrameConverter;
using mistvane::v4l2::LoopbackFormat;
using mistvane::v4l2::LoopbackOutput;
using mistvane::v4l2::testing::FakeV4l2OutputKernel;

constexpr int kW = FrameConverter::kWidth;
constexpr int kH = FrameConverter::kHeight;

std::vector<std::uint8_t> testPicture() {
    std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = &picture[(static_cast<std::size_t>(y) * kW + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    }
    return picture;
}

LoopbackFormat formatOf(const benchmark::State& state) {
    return state.range(0) == 0 ? LoopbackFormat::YUYV : LoopbackFormat::I420;
}

void BM_V4l2Convert(benchmark::State& state) {
    const auto picture = testPicture();
    FrameConverter converter(formatOf(state));
    std::uint64_t key = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(converter.convert(picture.data(), kW * 4, key++));
    }
    state.SetLabel(state.range(0) == 0 ? "YUYV" : "I420");
}
BENCHMARK(BM_V4l2Convert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The person's area at the default layout on the sample photo (see ServiceBench.cpp), white
// outside it.
constexpr mistvane::extension::Area kPainted{656, 496, 608, 584};

// The whole output with one reader: `fresh` = every frame a new picture, else the held one;
// the second argument 1: the pictures carry their painted area.
void outputSend(benchmark::State& state, bool fresh) {
    auto picture = testPicture();
    const bool painted = state.range(1) != 0;
    if (painted) {
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                if (x < int(kPainted.x) || x >= int(kPainted.x + kPainted.width) ||
                    y < int(kPainted.y) || y >= int(kPainted.y + kPainted.height)) {
                    std::memset(&picture[(static_cast<std::size_t>(y) * kW + x) * 4], 255, 4);
                }
            }
        }
    }
    const std::optional<mistvane::extension::Area> area =
        painted ? std::optional(kPainted) : std::nullopt;
    FakeV4l2OutputKernel kernel;
    kernel.devices["/dev/video10"] = FakeV4l2OutputKernel::node("Mistvane");
    kernel.device("/dev/video10").openers = {1};
    LoopbackOutput output(kernel, formatOf(state), {});
    output.poll(0);
    output.poll(LoopbackOutput::kRescanNs);
    if (!output.hasReaders()) {
        state.SkipWithError("no reader");
        return;
    }
    std::uint64_t key = 1;
    for (auto _ : state) {
        output.send(picture.data(), kW * 4, fresh ? key++ : key, area);
        // The fake keeps every queued buffer; forget them so memory stays flat.
        kernel.device("/dev/video10").qbufs.clear();
    }
    state.counters["conversions"] = static_cast<double>(output.converter().conversions());
    state.counters["copies"] = static_cast<double>(output.device().copies());
    state.SetLabel(std::string(state.range(0) == 0 ? "YUYV" : "I420") +
                   (painted ? " painted area" : " whole picture"));
}
void BM_V4l2SendNewPicture(benchmark::State& state) {
    outputSend(state, true);
}
void BM_V4l2SendHeldPicture(benchmark::State& state) {
    outputSend(state, false);
}
BENCHMARK(BM_V4l2SendNewPicture)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V4l2SendHeldPicture)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
