/*
 * Runs LoopbackOutput and FrameConverter against a scripted V4L2 kernel, so that devices, faults,
 * openers and time are all chosen by the test. A Rig ties one fake kernel to one output and counts
 * its change callbacks. A test edits the fake device, then calls poll with a time, send with a
 * BGRA picture, or an event entry point, and reads back what the fake recorded. The first poll
 * attaches and puts up a white frame; an opener still present 300 ms later becomes a reader.
 * Pictures are converted and queued only while there are readers.
 */
#include "extension/v4l2/LoopbackOutput.h"
#include "tests/extension/PaintedFrames.h"
#include "tests/extension/v4l2/FakeV4l2OutputKernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mistvane::v4l2 {
namespace {

using testing::FakeV4l2OutputKernel;

// The output takes and returns times in nanoseconds, so 300 * kMs is 300,000,000. The 64-bit type
// matters: 2300 ms is 2,300,000,000 ns, which no longer fits a 32-bit int.
constexpr std::int64_t kMs = 1'000'000;
constexpr int kW = FrameConverter::kWidth;
constexpr int kH = FrameConverter::kHeight;
const std::string kNode = "/dev/video10";

// Fills one opaque full-size picture in B, G, R, A byte order. The braced size_t makes the whole
// product a size_t computation: 1920 * 1080 * 4 is 8,294,400 bytes.
std::vector<std::uint8_t> solid(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> picture(std::size_t{kW} * kH * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = b;
        picture[i + 1] = g;
        picture[i + 2] = r;
        picture[i + 3] = 255;
    }
    return picture;
}

// Member order matters: output is declared last, so it is built after the kernel it is given and
// the log its callback appends to, and is destroyed before them. The nodes are added after output
// is constructed, which works because attaching waits for the first poll. A test can therefore
// still change dev() before it polls.
struct Rig {
    explicit Rig(LoopbackFormat format = LoopbackFormat::YUYV)
        : output(kernel, format, [this](std::string_view line) { log.emplace_back(line); }) {
        // The three nodes before kNode are near misses: a capture-only camera, a node with the
        // right name but the uvcvideo driver, and a loopback node with another name. Matching on
        // the name alone or the driver alone could end at the wrong one.
        kernel.devices["/dev/video0"] = FakeV4l2OutputKernel::node(
            "Integrated Camera", "uvcvideo", "Integrated Camera", V4L2_CAP_VIDEO_CAPTURE);
        kernel.devices["/dev/video2"] = FakeV4l2OutputKernel::node("Mistvane", "uvcvideo");
        kernel.devices["/dev/video5"] =
            FakeV4l2OutputKernel::node("OBS Virtual Camera", "v4l2 loopback", "OBS");
        kernel.devices[kNode] = FakeV4l2OutputKernel::node("Mistvane");
        output.setChangeHandler([this] { ++changes; });
    }
    // Returns the fake's own device by reference, so an edit to openers, failures or gone is what
    // the output meets on its next call.
    FakeV4l2OutputKernel::Device& dev() { return kernel.device(kNode); }

    FakeV4l2OutputKernel kernel;
    std::vector<std::string> log;
    int changes = 0;
    LoopbackOutput output;
};

TEST(LoopbackOutput, AttachesToTheMistvaneLoopbackAndShowsWhite) {
    struct Case {
        LoopbackFormat format;
        std::uint32_t fourcc;
        std::uint32_t bytesPerLine;
        std::uint32_t frameSize;
    };
    // YUYV packs two bytes per pixel: 1920 * 2 = 3840 per line, times 1080 lines is 4147200. I420
    // states the stride of its luma plane, 1920, and adds two quarter-size chroma planes: 1920 *
    // 1080 * 3 / 2 = 3110400.
    for (const Case& c : {Case{LoopbackFormat::YUYV, V4L2_PIX_FMT_YUYV, 3840, 4147200},
                          Case{LoopbackFormat::I420, V4L2_PIX_FMT_YUV420, 1920, 3110400}}) {
        Rig rig(c.format);
        rig.output.poll(0);
        ASSERT_TRUE(rig.output.available());
        EXPECT_EQ(rig.output.device().path(), kNode);
        EXPECT_EQ(rig.kernel.device("/dev/video0").opens, 0) << "a physical camera was opened";
        EXPECT_EQ(rig.changes, 1);

        auto& dev = rig.dev();
        EXPECT_EQ(dev.format.width, 1920u);
        EXPECT_EQ(dev.format.height, 1080u);
        EXPECT_EQ(dev.format.pixelformat, c.fourcc);
        EXPECT_EQ(dev.format.bytesperline, c.bytesPerLine);
        EXPECT_EQ(dev.format.sizeimage, c.frameSize);
        EXPECT_EQ(dev.buffers.size(), LoopbackDevice::kBuffers);
        EXPECT_TRUE(dev.streaming);
        // One white frame, the exact frame size (not the page-rounded one), no timestamp.
        ASSERT_EQ(dev.qbufs.size(), 1u);
        EXPECT_EQ(dev.qbufs[0].bytesused, c.frameSize);
        EXPECT_EQ(dev.qbufs[0].timestamp.tv_sec, 0);
        EXPECT_EQ(dev.qbufs[0].timestamp.tv_usec, 0);
        std::vector<std::uint8_t> white(c.frameSize);
        FrameConverter::fillWhite(c.format, white.data());
        // The queue entry names the buffer that holds the frame. The comparison runs over the
        // length of white, since the mapped buffer may be longer: 4147200 bytes are 1012.5 pages
        // of 4096.
        const auto& shown = dev.buffers[dev.qbufs[0].index];
        EXPECT_TRUE(std::equal(white.begin(), white.end(), shown.begin()));

        // Without readers nothing more is written.
        const auto picture = solid(0, 0, 0);
        // The picture is black, so a write that slipped through would also differ from the white
        // already shown. Conversion is skipped too, not just the queueing.
        rig.output.send(picture.data(), kW * 4, 1);
        EXPECT_EQ(dev.qbufs.size(), 1u);
        EXPECT_EQ(rig.output.converter().conversions(), 0u);
    }
}

TEST(LoopbackOutput, ConvertsEachDistinctPictureOnceAndRequeuesHeldOnes) {
    Rig rig;
    // Openers are process ids. This one is present from the first scan at 0, so the look at 300 ms
    // confirms it as a reader.
    rig.dev().openers = {4242};
    rig.output.poll(0);
    rig.output.poll(300 * kMs);
    ASSERT_TRUE(rig.output.hasReaders());

    const auto blue = solid(255, 0, 0);
    const auto red = solid(0, 0, 255);
    auto& dev = rig.dev();
    // Attaching has already queued a frame, so the sends are counted from here rather than from
    // zero.
    const std::size_t before = dev.qbufs.size();
    // The last argument is the picture's key. Equal keys mean equal content, which lets the five
    // repeats below reuse the conversion made for key 7.
    rig.output.send(blue.data(), kW * 4, 7);
    for (int i = 0; i < 5; ++i) {
        rig.output.send(blue.data(), kW * 4, 7);  // the held picture, re-stamped
    }
    EXPECT_EQ(dev.qbufs.size(), before + 6) << "every send is a frame for the readers";
    EXPECT_EQ(rig.output.converter().conversions(), 1u);
    // Both device buffers hold the picture after two copies; re-sends then copy nothing.
    EXPECT_EQ(rig.output.device().copies(), 1u + LoopbackDevice::kBuffers);
    for (std::size_t i = 0; i < dev.qbufs.size(); ++i) {
        EXPECT_EQ(dev.qbufs[i].bytesused, 4147200u);
        EXPECT_EQ(dev.qbufs[i].timestamp.tv_sec, 0);
        // Never the buffer just queued: readers copy that one.
        if (i > 0) {
            EXPECT_NE(dev.qbufs[i].index, dev.qbufs[i - 1].index) << "frame " << i;
        }
    }
    // Blue has more Cb than Cr (channel order right); luma is video range.
    const auto& frame = dev.buffers[dev.qbufs.back().index];
    // In YUYV the bytes run Y, Cb, Y, Cr, so index 1 is Cb and index 3 is Cr. Swapped red and blue
    // channels would turn this comparison round, and the one for red below.
    EXPECT_GT(frame[1], frame[3]);
    EXPECT_GE(frame[0], 16);

    rig.output.send(red.data(), kW * 4, 8);
    EXPECT_EQ(rig.output.converter().conversions(), 2u);
    const auto& redFrame = dev.buffers[dev.qbufs.back().index];
    EXPECT_LT(redFrame[1], redFrame[3]);
}

// The kept conversion and the device's two buffers are rewritten only where pictures may
// differ (their painted areas, grown to the chroma grid); every queued frame is still byte for
// byte the whole picture's conversion.
TEST(LoopbackOutput, PaintedAreasRewriteOnlyWhatDiffersAndReadersSeeWholePictures) {
    for (const auto format : {LoopbackFormat::YUYV, LoopbackFormat::I420, LoopbackFormat::NV12}) {
        SCOPED_TRACE(static_cast<int>(format));
        Rig rig(format);
        rig.dev().openers = {4242};
        rig.output.poll(0);
        rig.output.poll(300 * kMs);
        ASSERT_TRUE(rig.output.hasReaders());
        // The key moves on only when the seed changes, so steps with the same seed arrive as one
        // held picture: seeds 5, 5, 6 give keys 1, 1, 2.
        std::uint64_t key = 0;
        std::uint32_t lastSeed = 0;
        for (const auto& s : extension::testing::paintedRun()) {
            const auto bgra = extension::testing::paintedPicture(s.painted, s.seed);
            key += s.seed != lastSeed ? 1 : 0;
            lastSeed = s.seed;
            rig.output.send(bgra.data(), kW * 4, key, s.painted);
            // Successive frames go to different buffers, so the one just queued last held an older
            // picture than the previous send. Rewriting only the newest painted area would leave
            // stale pixels in it, which this lookup of the latest buffer brings to light.
            const auto& frame = rig.dev().buffers[rig.dev().qbufs.back().index];
            const auto expected = extension::testing::wholeConversion(format, bgra);
            // The length comes from the expected frame, as the mapped buffer may be longer.
            // Stopping at the first mismatch keeps the report on the step that caused it, since
            // later steps build on the same buffers.
            ASSERT_EQ(std::memcmp(frame.data(), expected.data(), expected.size()), 0)
                << "seed " << s.seed;
        }
    }
}

// Ties two separate paths together: the fill shown on attaching has to equal what a white picture
// converts to, or the image would shift slightly when a white picture follows it.
TEST(FrameConverter, WhiteConvertsToTheWhiteFill) {
    const auto white = solid(255, 255, 255);
    for (LoopbackFormat format :
         {LoopbackFormat::YUYV, LoopbackFormat::I420, LoopbackFormat::NV12}) {
        FrameConverter converter(format);
        const std::uint8_t* frame = converter.convert(white.data(), kW * 4, 1);
        ASSERT_NE(frame, nullptr);
        std::vector<std::uint8_t> fill(converter.frameSize());
        FrameConverter::fillWhite(format, fill.data());
        EXPECT_TRUE(std::equal(fill.begin(), fill.end(), frame));
        // A row needs 1920 * 4 = 7680 bytes and this stride is 7676, so reading it would mix rows.
        // The new key makes it a different picture from the one just converted.
        EXPECT_EQ(converter.convert(white.data(), kW * 4 - 4, 2), nullptr) << "short stride";
    }
}

// NV12 is I420 with the two chroma planes woven into one, Cb first.
TEST(FrameConverter, Nv12IsI420WithInterleavedChroma) {
    std::vector<std::uint8_t> picture = solid(40, 90, 200);
    // Every seventh pixel gets its own index, cut to a byte, as blue: pixel 7 gets 7 and pixel 259
    // gets 3.
    for (std::size_t i = 0; i < picture.size(); i += 4 * 7) {
        picture[i] = static_cast<std::uint8_t>(i / 4);  // detail, so that places matter
    }
    FrameConverter i420(LoopbackFormat::I420);
    FrameConverter nv12(LoopbackFormat::NV12);
    const std::uint8_t* a = i420.convert(picture.data(), kW * 4, 1);
    const std::uint8_t* b = nv12.convert(picture.data(), kW * 4, 1);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(nv12.frameSize(), i420.frameSize());
    const std::size_t luma = std::size_t{kW} * kH;
    const std::size_t quarter = luma / 4;
    EXPECT_TRUE(std::equal(a, a + luma, b));
    // Mismatches are summed and checked once, because an expectation inside the loop could report
    // up to 1,036,800 failures.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < quarter; ++i) {
        // With luma at 2,073,600 bytes and a quarter at 518,400, sample i = 1 has Cb at 2,073,602
        // in NV12 and 2,073,601 in I420, and Cr at 2,073,603 against 2,592,001.
        mismatches += b[luma + 2 * i] != a[luma + i] ? 1 : 0;
        mismatches += b[luma + 2 * i + 1] != a[luma + quarter + i] ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(LoopbackOutput, OpenersCountOnlyOnceTheyStayOpen) {
    struct Step {
        std::int64_t atMs;
        std::vector<int> openers;
        bool readers;
    };
    Rig rig;
    rig.output.poll(0);
    // A probe seen at one scan and gone at the confirming scan never counts; a reader held
    // open counts from the scan 300 ms after it was first seen, until it is gone. Each step is
    // a wake-up the output asked for.
    const std::vector<Step> steps = {
        {1000, {11}, false},    {1300, {}, false},      {2000, {12}, false}, {2300, {12}, true},
        {3000, {12, 13}, true}, {3300, {12, 13}, true}, {4000, {13}, true},  {5000, {}, false},
    };
    for (const Step& step : steps) {
        rig.dev().openers = step.openers;
        // Checked before the poll, so it tests what the previous step asked for. A new opener asks
        // for a look 300 ms on; otherwise the next whole second is due. After the confirming look
        // at 1300 the next wake is therefore 2000, not 2300.
        EXPECT_EQ(rig.output.nextWakeNs(), step.atMs * kMs);
        rig.output.poll(step.atMs * kMs);
        EXPECT_EQ(rig.output.hasReaders(), step.readers) << "at " << step.atMs << " ms";
    }
    // This node has no client usage event, so there is no descriptor to wait on and readers are
    // found by scanning.
    EXPECT_EQ(rig.output.eventFd(), -1);
    // Available, reader on, a second reader, the first gone, reader off.
    EXPECT_EQ(rig.changes, 5);
}

// A reader is looked at when the kernel says the device was opened, not only at the next
// second's scan; it still counts only once it stayed open for the settle time, by its name.
TEST(LoopbackOutput, AnOpenIsLookedAtAtOnceAndReadersAreNamed) {
    Rig rig;
    rig.kernel.programs = {{12, "chromium"}, {13, "obs"}};
    std::vector<std::string> details;
    rig.output.setDetailLog([&](std::string_view line) { details.emplace_back(line); });
    rig.output.poll(0);
    // The watch exists once the first poll has attached. It is separate from eventFd, which serves
    // the usage event.
    const int watch = rig.output.openWatchFd();
    ASSERT_GE(watch, 0);
    EXPECT_EQ(rig.kernel.openWatches.at(watch), kNode);
    rig.dev().openers = {12};
    rig.output.onOpened(100 * kMs);
    EXPECT_EQ(rig.kernel.drains, 1);
    EXPECT_FALSE(rig.output.hasReaders());
    // Seen at 100 ms plus the 300 ms settle time gives 400 ms, which comes before the regular
    // scan.
    EXPECT_EQ(rig.output.nextWakeNs(), 400 * kMs);  // the confirming look, not 1000 ms
    rig.output.poll(400 * kMs);
    EXPECT_TRUE(rig.output.hasReaders());
    EXPECT_EQ(rig.output.readerNames(), std::vector<std::string>{"chromium"});
    // A probe that opens and closes at once is never named.
    rig.dev().openers = {12, 99};
    rig.output.onOpened(500 * kMs);
    rig.dev().openers = {12, 13};
    // Opener 99 was seen at 500 and is gone by this look, while 13 is met here for the first time.
    // Hence 13 has to wait for the poll at 1300, although 12 is a reader throughout.
    rig.output.poll(1000 * kMs);
    rig.output.poll(1300 * kMs);
    EXPECT_EQ(rig.output.readerNames(), (std::vector<std::string>{"chromium", "obs"}));
    // The detail lines tell which look saw each opener first.
    EXPECT_EQ(details, (std::vector<std::string>{
                           "V4L2 device opened", "V4L2 opener 12 (chromium) seen at its open",
                           "V4L2 device opened", "V4L2 opener 99 seen at its open",
                           "V4L2 opener 13 (obs) seen by the scan"}));
    rig.dev().gone = true;  // the device goes: the watch goes with it
    rig.output.poll(2300 * kMs);
    EXPECT_FALSE(rig.output.available());
    EXPECT_EQ(rig.output.openWatchFd(), -1);
    EXPECT_TRUE(rig.kernel.openWatches.empty());
    EXPECT_TRUE(rig.output.readerNames().empty());
}

TEST(LoopbackOutput, FollowsTheClientUsageEventWhereTheModuleHasIt) {
    Rig rig;
    rig.dev().clientUsageEvent = true;
    rig.dev().openers = {99};  // ignored on this path
    rig.output.poll(0);
    ASSERT_TRUE(rig.output.usesReaderEvents());
    EXPECT_GE(rig.output.eventFd(), 0);
    // Process 99 has held the device open for two seconds by now, far beyond the settle time, and
    // still does not count.
    rig.output.poll(2000 * kMs);
    EXPECT_FALSE(rig.output.hasReaders());

    rig.kernel.pushUsage(kNode, 1);
    rig.output.onDeviceEvent();
    EXPECT_TRUE(rig.output.hasReaders());
    // Two events are waiting when the output is told once. It has to take both and act on the
    // last: stopping at 2 would leave a reader on, and reporting each would raise the change count
    // above 3.
    rig.kernel.pushUsage(kNode, 2);
    rig.kernel.pushUsage(kNode, 0);
    rig.output.onDeviceEvent();
    EXPECT_FALSE(rig.output.hasReaders()) << "the newest count holds";
    EXPECT_EQ(rig.changes, 3);
}

TEST(LoopbackOutput, GoesAbsentOnDeviceFaultsAndComesBack) {
    // breakIt and mend are plain function pointers, which the capture-free lambdas below convert
    // to. whileSending chooses whether send or the next poll has to discover the fault.
    struct Case {
        const char* name;
        void (*breakIt)(FakeV4l2OutputKernel::Device&);
        void (*mend)(FakeV4l2OutputKernel::Device&);
        bool whileSending;
    };
    const std::vector<Case> cases = {
        {"module unloaded", [](auto& d) { d.gone = true; }, [](auto& d) { d.gone = false; }, false},
        {"ENODEV on queue", [](auto& d) { d.failures[VIDIOC_QBUF] = ENODEV; },
         [](auto& d) { d.failures.clear(); }, true},
        {"EIO on queue", [](auto& d) { d.failures[VIDIOC_QBUF] = EIO; },
         [](auto& d) { d.failures.clear(); }, true},
        {"reader set another format", [](auto& d) { d.format.pixelformat = V4L2_PIX_FMT_MJPEG; },
         [](auto&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.dev().openers = {5};
        rig.output.poll(0);
        rig.output.poll(300 * kMs);
        ASSERT_TRUE(rig.output.hasReaders());
        const auto picture = solid(10, 20, 30);
        // A fresh key per send makes each one a new picture, so both device buffers have been
        // written before the fault strikes.
        std::uint64_t key = 1;
        rig.output.send(picture.data(), kW * 4, key++);
        rig.output.send(picture.data(), kW * 4, key++);

        c.breakIt(rig.dev());
        if (c.whileSending) {
            rig.output.send(picture.data(), kW * 4, key++);
        } else {
            rig.output.poll(1000 * kMs);
        }
        EXPECT_FALSE(rig.output.available());
        EXPECT_FALSE(rig.output.hasReaders());
        // Going absent must close the descriptor and undo the mappings, whichever call noticed the
        // fault. Anything left behind would add up over repeated faults.
        EXPECT_EQ(rig.kernel.openFds, 0);
        EXPECT_EQ(rig.kernel.mappings, 0);
        rig.output.send(picture.data(), kW * 4, key++);  // harmless while absent

        c.mend(rig.dev());
        // The retry time comes from the output because the fault was met at different times: at
        // the 1000 ms poll or in a send after the 300 ms one. nextWakeNs must hold a value here,
        // as it is dereferenced unchecked.
        rig.output.poll(*rig.output.nextWakeNs());
        EXPECT_TRUE(rig.output.available());
        // Opener 5 is still there, yet no fifth change comes: after attaching again it has to
        // settle anew before it counts. The format case needs no mending, since attaching sets the
        // format itself.
        EXPECT_EQ(rig.changes, 4);  // on + reader, off, on again
    }
}

TEST(LoopbackOutput, StaysAbsentWhileTheDeviceCannotBeOurs) {
    struct Case {
        const char* name;
        void (*breakIt)(FakeV4l2OutputKernel::Device&);
    };
    // The cases stop the attachment at different stages: opening, reading capabilities, setting
    // the format, requesting buffers, or finding the node. Whatever an earlier stage acquired has
    // to be given back.
    const std::vector<Case> cases = {
        {"busy at open", [](auto& d) { d.openErrno = EBUSY; }},
        {"busy at format", [](auto& d) { d.failures[VIDIOC_S_FMT] = EBUSY; }},
        {"another writer streams", [](auto& d) { d.caps = V4L2_CAP_VIDEO_CAPTURE; }},
        {"no buffers", [](auto& d) { d.failures[VIDIOC_REQBUFS] = ENOMEM; }},
        {"no device", [](auto& d) { d.gone = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.breakIt(rig.dev());
        for (int second = 0; second < 3; ++second) {
            // Polls at 0, 1000 and 2000 ms fail for the same reason, so the log keeps the single
            // line from the first.
            rig.output.poll(second * 1000 * kMs);
        }
        EXPECT_FALSE(rig.output.available());
        EXPECT_EQ(rig.changes, 0);
        EXPECT_EQ(rig.log.size(), 1u) << "one line per reason, not per retry";
        EXPECT_EQ(rig.kernel.openFds, 0);
        EXPECT_EQ(rig.kernel.mappings, 0);

        // A fresh node replaces the broken one, which lifts any of the faults above without a
        // matching mend function. One more poll is then enough to attach.
        rig.kernel.devices[kNode] = FakeV4l2OutputKernel::node("Mistvane");
        rig.output.poll(3000 * kMs);
        EXPECT_TRUE(rig.output.available());
    }
}

}  // namespace
}  // namespace mistvane::v4l2
