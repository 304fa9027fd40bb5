#include "extension/FrameFill.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/extension/PaintedFrames.h"

namespace mistvane::extension {
namespace {

using namespace testing;
using v4l2::LoopbackFormat;

// Buffers taken in turn (as a PipeWire stream hands them out), each rewritten only where its
// old picture and the new one may differ, end up byte for byte what a whole conversion (or
// copy) of each picture gives, in every layout the node offers; the cost a fill announces is
// what it writes.
TEST(FrameFill, RewritingOnlyPaintedAreasGivesWholePictures) {
    const std::optional<LoopbackFormat> layouts[] = {std::nullopt, LoopbackFormat::NV12,
                                                     LoopbackFormat::I420, LoopbackFormat::YUYV};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout ? static_cast<int>(*layout) : -1);
        FrameFill fill(layout);
        // Stale bytes from before: nothing a buffer held before counts.
        std::vector<std::vector<std::uint8_t>> buffers(
            3, std::vector<std::uint8_t>(fill.frameSize(), 0x5a));
        std::uint64_t generation = 0;
        std::uint32_t lastSeed = 0;
        std::size_t step = 0;
        std::size_t partial = 0;
        for (const auto& s : paintedRun()) {
            SCOPED_TRACE(step);
            const auto bgra = paintedPicture(s.painted, s.seed);
            generation += s.seed != lastSeed ? 1 : 0;
            lastSeed = s.seed;
            Picture picture;
            picture.data = bgra.data();
            picture.size = bgra.size();
            picture.width = kW;
            picture.height = kH;
            picture.stride = kW * 4;
            picture.format = kFormatBGRA;
            picture.identity = 1;
            picture.generation = generation;
            picture.painted = s.painted;
            auto& buffer = buffers[step % buffers.size()];
            // What a fill would cost is what it then writes, and nothing once it is there.
            const std::size_t cost = fill.cost(&buffer, buffer.data(), picture);
            ASSERT_TRUE(fill.fill(&buffer, buffer.data(), picture));
            EXPECT_EQ(fill.lastBytes(), cost);
            EXPECT_EQ(fill.cost(&buffer, buffer.data(), picture), 0u);
            const auto expected = layout ? wholeConversion(*layout, bgra) : bgra;
            ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
            partial += fill.lastBytes() < expected.size() ? 1 : 0;
            ++step;
        }
        // Buffers of unknown content and pictures without an area are written whole; the rest
        // of the run in part only.
        EXPECT_GE(partial, 5u);
    }
}

TEST(FrameFill, AnUnreadablePictureLeavesTheBufferUnknown) {
    FrameFill fill(LoopbackFormat::I420);
    std::vector<std::uint8_t> buffer(fill.frameSize(), 0x5a);
    const auto white = paintedPicture(Area{}, 1);
    Picture picture;
    picture.data = white.data();
    picture.size = white.size();
    picture.width = kW;
    picture.height = kH;
    picture.stride = kW * 4;
    picture.identity = 1;
    picture.generation = 1;
    picture.painted = Area{};
    ASSERT_TRUE(fill.fill(&buffer, buffer.data(), picture));
    auto shorter = picture;
    shorter.size -= 1;
    shorter.generation = 2;
    EXPECT_FALSE(fill.fill(&buffer, buffer.data(), shorter));
    // Garbage where the failed picture would have gone: the next picture rewrites it all.
    std::memset(buffer.data(), 0x11, buffer.size());
    auto again = picture;
    again.generation = 3;
    ASSERT_TRUE(fill.fill(&buffer, buffer.data(), again));
    const auto expected = wholeConversion(LoopbackFormat::I420, white);
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
}

}  // namespace
}  // namespace mistvane::extension
