/*
 * Drives V4l2Output on a real EventLoop with a fake kernel behind it. start attaches, the loop's
 * timer confirms the reader, and send passes a Picture on as a queued frame. A conversion is
 * reused while both identity and generation stay the same.
 */
#include "extension/v4l2/V4l2Output.h"
#include "tests/extension/v4l2/FakeV4l2OutputKernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace mistvane::v4l2 {
namespace {

using testing::FakeV4l2OutputKernel;

TEST(V4l2Output, RunsOnTheServiceLoopAndConvertsEachPictureOnce) {
    extension::EventLoop loop;
    ASSERT_TRUE(loop.valid());
    auto kernel = std::make_unique<FakeV4l2OutputKernel>();
    // Ownership moves into output below; this pointer stays usable for as long as output lives.
    FakeV4l2OutputKernel* fake = kernel.get();
    fake->devices["/dev/video10"] = FakeV4l2OutputKernel::node("Mistvane");
    fake->device("/dev/video10").openers = {321};

    V4l2Output output(loop, std::move(kernel), LoopbackFormat::YUYV, {});
    std::vector<std::pair<bool, bool>> changes;
    output.setChangeHandler([&] { changes.emplace_back(output.available(), output.hasReaders()); });
    output.start();
    ASSERT_TRUE(output.available());

    // The confirming scan 300 ms after the opener was first seen comes from the loop's timer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The wait uses real time, so it is bounded: 300 ms are expected and 3 s allowed for a slow
    // machine.
    while (!output.hasReaders() && std::chrono::steady_clock::now() < deadline) {
        loop.runOnce(50);
    }
    ASSERT_TRUE(output.hasReaders());
    EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));

    std::vector<std::uint8_t> pixels(std::size_t{1920} * 1080 * 4, 200);
    auto picture = std::make_shared<extension::Picture>();
    picture->data = pixels.data();
    picture->size = pixels.size();
    picture->width = 1920;
    picture->height = 1080;
    picture->stride = 1920 * 4;
    picture->format = extension::kFormatBGRA;
    picture->identity = 3;
    picture->generation = 1;
    auto sendAs = [&](std::uint64_t identity, std::uint64_t generation) {
        picture->identity = identity;
        picture->generation = generation;
        output.send({picture, 0, false});
    };
    const std::size_t queued = fake->device("/dev/video10").qbufs.size();
    sendAs(3, 1);
    sendAs(3, 1);  // re-sent held picture
    sendAs(3, 2);  // same buffer, new content
    sendAs(4, 2);  // another buffer
    // The pairs (3,1), (3,1), (3,2) and (4,2) contain three distinct ones, yet all four sends are
    // queued.
    EXPECT_EQ(output.loopback().converter().conversions(), 3u);
    EXPECT_EQ(fake->device("/dev/video10").qbufs.size(), queued + 4);

    // A row needs 7680 bytes, so a stride of 100 cannot hold one and the send is dropped.
    picture->stride = 100;  // malformed: never read
    output.send({picture, 0, false});
    EXPECT_EQ(fake->device("/dev/video10").qbufs.size(), queued + 4);
}

}  // namespace
}  // namespace mistvane::v4l2
