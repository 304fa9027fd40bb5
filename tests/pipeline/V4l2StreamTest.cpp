/*
 * Runs V4l2Stream against a fake capture driver and checks which frames come out, when buffers go
 * back to the driver and what is released at the end. A typical test gives the node its formats,
 * starts the stream with a callback that counts signals, has the fake produce a frame, waits for
 * the count and only then dequeues. Who owns a buffer is read from the fake's counters: queued
 * buffers, open descriptors and mappings.
 */
#include "app/pipeline/linux/V4l2Stream.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "FakeV4l2CaptureKernel.h"

namespace mistvane {
namespace {

const char* kPath = "/dev/v4l/by-id/usb-Fake_Camera-video-index0";

struct StreamTest : ::testing::Test {
    FakeV4l2CaptureKernel kernel;
    // Atomic because the callback may run on another thread while the test polls the count.
    std::atomic<int> altered{0};

    void camera(std::vector<std::uint32_t> formats) { kernel.nodes[kPath].formats = formats; }
    // The count is never reset within a test, so a second frame has to wait for 2, not 1. Gives up
    // after three seconds, so a lost signal fails the test instead of hanging it.
    bool waitForSignal(int count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (altered.load() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return altered.load() >= count;
    }
};

TEST_F(StreamTest, KeepsTheNewestNv12FrameAndLendsItWithoutCopying) {
    // YUYV is listed first, so getting NV12 shows that the stream goes by preference and not by
    // the driver's order.
    camera({V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12});
    V4l2Stream stream(kernel, kPath);
    ASSERT_TRUE(stream.start([this] { ++altered; }));
    EXPECT_EQ(stream.cameraFormat(), V4L2_PIX_FMT_NV12);
    EXPECT_EQ(kernel.queued(), V4l2Stream::kBuffers);

    kernel.produce(3, 10, 100.0);
    // One signal is enough to wait for, even with three frames produced, because a single dequeue
    // skips to the newest.
    ASSERT_TRUE(waitForSignal(1));
    auto sample = stream.dequeue();
    ASSERT_TRUE(sample);
    // The two older frames went straight back; the newest is lent until let go.
    EXPECT_EQ(kernel.queued(), V4l2Stream::kBuffers - 1);
    // Nothing is left to fetch: the skipped frames are gone, not kept for later calls.
    EXPECT_FALSE(stream.dequeue());
    ASSERT_TRUE(sample->buffer);
    EXPECT_EQ(sample->buffer->format(), PixelFormat::NV12);
    EXPECT_EQ(sample->buffer->width(), 1280);
    EXPECT_EQ(sample->buffer->height(), 720);
    EXPECT_EQ(sample->buffer->data(0)[0], 10);
    EXPECT_EQ(sample->buffer->data(1)[0], 128);
    // The driver's 100.0 seconds become 100 · 10^9 nanoseconds.
    EXPECT_EQ(sample->presentationNanoseconds, 100'000'000'000);
    // Dropping the last reference is what queues the buffer again, hence the full count on the
    // next line.
    sample.reset();
    EXPECT_EQ(kernel.queued(), V4l2Stream::kBuffers);
    stream.stop();
    EXPECT_EQ(kernel.openFds(), 0);
    EXPECT_EQ(kernel.mapped(), 0);
}

TEST_F(StreamTest, YuyvCamerasGiveNv12AndTheirBufferBackAtOnce) {
    camera({V4L2_PIX_FMT_YUYV});
    V4l2Stream stream(kernel, kPath);
    ASSERT_TRUE(stream.start([this] { ++altered; }));
    EXPECT_EQ(stream.cameraFormat(), V4L2_PIX_FMT_YUYV);
    kernel.produce(1, 77, 5.0);
    ASSERT_TRUE(waitForSignal(1));
    auto sample = stream.dequeue();
    ASSERT_TRUE(sample && sample->buffer);
    // The sample is still held here, yet all buffers are queued: the picture was converted into
    // other memory, so the driver's buffer is not lent.
    EXPECT_EQ(kernel.queued(), V4l2Stream::kBuffers);
    EXPECT_EQ(sample->buffer->format(), PixelFormat::NV12);
    // The last luma pixel, row 719 and column 1279, shows that the conversion reached the end of
    // the picture.
    EXPECT_EQ(sample->buffer->data(0)[1280 * 719 + 1279], 77);
    EXPECT_EQ(sample->buffer->data(1)[0], 128);
}

// Converted frames are made in buffers used again once the pipeline lets them go; a frame it
// still holds keeps its picture while later frames arrive.
TEST_F(StreamTest, ConvertedFramesReuseBuffersNobodyHolds) {
    camera({V4L2_PIX_FMT_YUYV});
    V4l2Stream stream(kernel, kPath);
    ASSERT_TRUE(stream.start([this] { ++altered; }));
    // `signals` is the total expected so far, and it also makes each timestamp later than the one
    // before. Only the buffer is returned, so from then on that reference alone keeps the picture.
    auto next = [&](std::uint8_t level, int signals) {
        kernel.produce(1, level, 5.0 + signals);
        EXPECT_TRUE(waitForSignal(signals));
        auto sample = stream.dequeue();
        EXPECT_TRUE(sample && sample->buffer);
        return sample ? sample->buffer : nullptr;
    };
    auto held = next(10, 1);
    ASSERT_TRUE(held);
    const std::uint8_t* heldAt = held->data(0);
    const std::uint8_t* freedAt = nullptr;
    // With `held` keeping the first buffer, the pass for i = 0 needs a second one. It is let go at
    // the end of the pass, so i = 1 to 5 must get that same address again.
    for (int i = 0; i < 6; ++i) {
        auto frame = next(std::uint8_t(20 + i), 2 + i);
        ASSERT_TRUE(frame);
        EXPECT_NE(frame->data(0), heldAt);
        EXPECT_EQ(frame->data(0)[1280 * 719 + 1279], 20 + i);
        if (i > 0) {
            EXPECT_EQ(frame->data(0), freedAt) << "frame " << i;
        }
        freedAt = frame->data(0);
    }
    EXPECT_EQ(held->data(0)[1280 * 719 + 1279], 10);
}

TEST_F(StreamTest, MjpegIsPreferredOverYuyvAndDecodedToNv12) {
    camera({V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG});
    // A flat grey 4:2:2 picture, as UVC cameras send.
    std::vector<std::uint8_t> rgb(1280 * 720 * 3, 200);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null output pointer TurboJPEG allocates the JPEG itself, so it has to be freed with
    // tjFree, after the copy into `payload`. 4:2:2 has chroma on every row and NV12 on every
    // second one, so decoding also has to halve the chroma rows.
    ASSERT_EQ(tjCompress2(tj, rgb.data(), 1280, 0, 720, TJPF_RGB, &jpeg, &size, TJSAMP_422, 90, 0),
              0);
    std::vector<std::uint8_t> payload(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);

    V4l2Stream stream(kernel, kPath);
    ASSERT_TRUE(stream.start([this] { ++altered; }));
    EXPECT_EQ(stream.cameraFormat(), V4L2_PIX_FMT_MJPEG);
    kernel.producePayload(payload, 1.0);
    ASSERT_TRUE(waitForSignal(1));
    auto sample = stream.dequeue();
    ASSERT_TRUE(sample && sample->buffer);
    EXPECT_EQ(sample->buffer->width(), 1280);
    EXPECT_EQ(sample->buffer->height(), 720);
    // JPEG is lossy, so grey 200 and neutral chroma 128 are compared with a tolerance of 3.
    EXPECT_NEAR(sample->buffer->data(0)[640 * 1280 + 640], 200, 3);
    EXPECT_NEAR(sample->buffer->data(1)[100 * sample->buffer->stride(1) + 300], 128, 3);

    // A corrupt picture is dropped and its buffer goes back.
    kernel.producePayload({0xff, 0xd8, 0x00, 0x01}, 2.0);
    // The arrival is signalled even for a bad picture; that it cannot be decoded shows only in the
    // empty dequeue.
    ASSERT_TRUE(waitForSignal(2));
    EXPECT_FALSE(stream.dequeue());
    EXPECT_EQ(kernel.queued(), V4l2Stream::kBuffers);
}

TEST_F(StreamTest, ABrokenOrUnpluggedCameraEndsTheStreamWithoutLeaks) {
    camera({V4L2_PIX_FMT_NV12});
    for (int error : {ENODEV, EIO}) {
        // A kernel for each error, so that the first failure and its counts do not carry over to
        // the second.
        FakeV4l2CaptureKernel fresh;
        fresh.nodes = kernel.nodes;
        std::atomic<int> signals{0};
        {
            // The inner block ends the life of both the stream and the held frame before the final
            // counts are checked.
            V4l2Stream stream(fresh, kPath);
            ASSERT_TRUE(stream.start([&] { ++signals; }));
            fresh.produce(1, 50, 1.0);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (signals == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            auto held = stream.dequeue();
            ASSERT_TRUE(held) << error;
            fresh.fail(error);
            EXPECT_FALSE(stream.dequeue()) << error;
            // The stream has ended by itself at this point; the stop() that follows must cope with
            // that.
            EXPECT_FALSE(stream.running()) << error;
            stream.stop();
            // A frame held past the end stays readable.
            EXPECT_EQ(held->buffer->data(0)[0], 50);
            // The held frame still needs the driver's memory, so one descriptor stays open after
            // stop() and closes only when the frame is let go.
            EXPECT_EQ(fresh.openFds(), 1);
        }
        EXPECT_EQ(fresh.openFds(), 0) << error;
        EXPECT_EQ(fresh.mapped(), 0) << error;
    }
}

TEST_F(StreamTest, RefusesNodesThatCannotStream) {
    struct Case {
        const char* name;
        FakeV4l2CaptureKernel::Node node;
    };
    FakeV4l2CaptureKernel::Node meta;
    meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    FakeV4l2CaptureKernel::Node bayer;
    bayer.formats = {V4L2_PIX_FMT_SGRBG8};
    FakeV4l2CaptureKernel::Node denied;
    denied.denied = true;
    for (const auto& c :
         {Case{"metadata", meta}, Case{"bayer only", bayer}, Case{"no access", denied}}) {
        // Replaces the whole node, so nothing from the previous case remains.
        kernel.nodes[kPath] = c.node;
        V4l2Stream stream(kernel, kPath);
        EXPECT_FALSE(stream.start([] {})) << c.name;
        EXPECT_FALSE(stream.running()) << c.name;
        // Checked while the stream still exists, so a refused start() has to close what it opened
        // and not leave that to the destructor.
        EXPECT_EQ(kernel.openFds(), 0) << c.name;
    }
}

}  // namespace
}  // namespace mistvane
