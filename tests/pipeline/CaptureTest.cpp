/*
 * Drives a Capture against fake cameras, a fake session, a fake segmenter and a hand-set clock,
 * and checks its status reports, its choice of input, its frame pacing and what reaches the
 * virtual camera. Tests call update with a device and the show, demand and available flags, then
 * feed frames either through raw, for the built-in camera's own stream, or through session, for
 * the session's delegate. Capture does its work on a queue of its own, so the helpers pass a job
 * through that queue before state is read. Frame times pace the rendering, while the clock drives
 * stall detection and statistics; the two move independently here.
 */
#include "app/pipeline/Capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "CaptureFakes.h"
#include "app/settings/Texts.h"

namespace mistvane {
namespace {

using fakes::Session;

// Capture holds references to cameras and log, and its callbacks read clock and reports. They are
// declared before capture, so they outlive it when the members are destroyed in reverse order.
struct CaptureTest : ::testing::Test {
    fakes::Cameras cameras;
    // Shared with the session factory, so a test can plan a failure before a session exists and
    // inspect the session afterwards.
    std::shared_ptr<Session::Control> control = std::make_shared<Session::Control>();
    std::shared_ptr<fakes::Segmenter> segmenter = std::make_shared<fakes::Segmenter>();
    fakes::Log log;
    // In seconds. It is atomic because the capture reads it through a callback while a test may be
    // advancing it from another thread.
    std::atomic<double> clock{1000};
    std::vector<std::pair<std::string, bool>> reports;  // written on the work queue
    std::shared_ptr<fakes::Camera> builtIn =
        std::make_shared<fakes::Camera>("built-in", DeviceType::builtInWideAngleCamera);
    std::shared_ptr<fakes::Camera> external =
        std::make_shared<fakes::Camera>("external", DeviceType::external);
    std::unique_ptr<Capture> capture;
    Layout layout;

    void SetUp() override {
        // The order matters: physical[0] is the built-in camera and physical[1] the external one
        // in all the tests below.
        cameras.addPhysical("built-in");
        cameras.addPhysical("external");
        capture = std::make_unique<Capture>(
            Capture::Platform{cameras, Session::factory(control),
                              [this] {
                                  // Each renderer made here shares the fixture's segmenter, so its
                                  // call count shows how many masks were computed.
                                  return std::make_unique<Renderer>(Renderer::Options{
                                      2, BufferPool::memfdAllocator(), segmenter});
                              },
                              [this] { return clock.load(); }, log});
        capture->setReport(
            [this](const std::string& text, bool active) { reports.emplace_back(text, active); });
    }
    void TearDown() override {
        // The capture goes before the reports are read, because its callback is what appends to
        // them.
        capture.reset();
        // Every status the driver reported has its English text.
        for (const auto& [text, active] : reports) {
            // displayStatus returning its input unchanged is taken as a missing translation.
            EXPECT_NE(displayStatus(text, false), text) << text << " has no English text";
        }
    }

    // An empty job waits its turn behind the jobs already posted, so their effects are complete
    // when this returns. Work that another thread has yet to post is not covered.
    void settle() {
        capture->work().sync([] {});
    }
    // Reads capture state on the queue that changes it and hands the value back. Capturing by
    // reference is fine because sync blocks until the job is done; the result type must be default
    // constructible.
    template <typename F>
    auto onWork(F f) {
        decltype(f()) result{};
        capture->work().sync([&] { result = f(); });
        return result;
    }
    std::pair<std::string, bool> update(std::shared_ptr<CameraDevice> device, bool show,
                                        bool demand, bool available = true) {
        // The count is taken before the update is posted, so the check below catches both a
        // missing report and a doubled one.
        std::size_t before = onWork([&] { return reports.size(); });
        capture->update(layout, std::move(device), show, demand, available);
        settle();
        EXPECT_EQ(reports.size(), before + 1) << "exactly one report per update";
        return reports.empty() ? std::pair<std::string, bool>{} : reports.back();
    }

    // Builds a flat grey NV12 picture: one luma value throughout and neutral chroma of 128. The
    // chroma plane has half the rows, rounded up, so 1080 rows of luma go with 540 of chroma. The
    // time is given in seconds and stored in nanoseconds, 1.5 becoming 1500000000.
    static Sample frame(int w, int h, double pts, std::uint8_t luma = 120) {
        auto b = PixelBuffer::create(PixelFormat::NV12, w, h);
        std::memset(b->data(0), luma, b->stride(0) * h);
        std::memset(b->data(1), 128, b->stride(1) * ((h + 1) / 2));
        return Sample{b, std::make_shared<FormatDescription>(FormatDescription::of(*b)),
                      std::int64_t(pts * 1e9)};
    }
    // A raw frame in the camera's stream, read as the readiness signal would.
    void raw(const Sample& s) {
        {
            // The lock ends with this block, before the sync below. Holding it while waiting would
            // deadlock if the read on the work queue needs the same mutex.
            std::lock_guard lock(cameras.mutex);
            cameras.physical[0].ready.push_back(s);
        }
        capture->work().sync([this] { capture->readInput(); });
    }
    // A session frame, delivered on the work queue as the session does.
    void session(const Sample& s) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(control->delegate);
        // Delegate and output are copied into the job, so the frame belongs to the session current
        // at the time of the call.
        auto d = control->delegate;
        auto out = control->output;
        control->queue->async([d, out, s] { d(out, s); });
        settle();
    }
    // The count is cumulative: draining the sink's queue does not lower it.
    int sent() {
        std::lock_guard lock(cameras.mutex);
        return cameras.enqueued;
    }
};

// Runs one update per row on a fresh capture and checks text, active flag and input state
// together. Rows with a session failure use the external camera, because the built-in one would
// start its raw stream and never reach the session.
TEST_F(CaptureTest, EveryUpdateEndsInTheStatusOfItsCase) {
    struct Case {
        const char* name;
        std::function<void(CaptureTest&)> arrange;
        bool useExternal, noDevice, show, demand, available;
        std::string text;
        bool active;
    };
    // Stands alone when idle, but is appended to the preview text when a preview runs without the
    // virtual camera.
    const std::string waiting = "Mistvane カメラの準備待ち";
    const std::vector<Case> cases = {
        {"idle", nullptr, false, false, false, false, true, "待機中", false},
        {"idle, no virtual camera", nullptr, false, false, false, false, false, waiting, false},
        {"no camera", nullptr, false, true, false, true, true, "カメラが見つかりません", false},
        {"cannot open", [](CaptureTest& t) { t.control->failAt = Session::FailAt::input; }, true,
         false, true, false, true, "カメラを開けません", false},
        {"format", [](CaptureTest& t) { t.control->failAt = Session::FailAt::output; }, true, false,
         true, false, true, "カメラの形式が未対応です", false},
        {"not running", [](CaptureTest& t) { t.control->failAt = Session::FailAt::start; }, true,
         false, true, false, true, "カメラを開始できません", false},
        {"sink refuses, no preview", [](CaptureTest& t) { t.cameras.sinkRefuses = true; }, false,
         false, false, true, true, "Mistvane に接続できません", false},
        {"sink refuses, preview", [](CaptureTest& t) { t.cameras.sinkRefuses = true; }, false,
         false, true, true, true, "Mistvane に接続できません", true},
        {"reader", nullptr, false, false, false, true, true, "仮想カメラ使用中", true},
        {"preview", nullptr, false, false, true, false, true, "プレビュー中", true},
        {"preview, no virtual camera", nullptr, false, false, true, false, false,
         "プレビュー中 ・ " + waiting, true},
    };
    for (const auto& c : cases) {
        // gtest has already called SetUp once, so each round tears down first; the last round is
        // torn down by gtest. The control is reset in place because the factory shares that very
        // object.
        TearDown();
        *control = Session::Control{};
        cameras.sinkRefuses = false;
        reports.clear();
        SetUp();
        // The fault is arranged after the resets above, which would otherwise wipe it out.
        if (c.arrange) {
            c.arrange(*this);
        }
        std::shared_ptr<CameraDevice> device = c.noDevice ? nullptr
                                               : c.useExternal
                                                   ? std::shared_ptr<CameraDevice>(external)
                                                   : builtIn;
        auto [text, active] = update(device, c.show, c.demand, c.available);
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(active, c.active) << c.name;
        bool running = onWork([&] { return capture->rawRunning() || capture->sessionRunning(); });
        // A refused sink shows both sides of this: with a preview the input keeps running and the
        // status is active, without one the input is stopped.
        EXPECT_EQ(running, c.active) << c.name << ": input runs exactly while frames flow";
    }
}

// Changing only the demand flag must keep the running input. The counters tell: made grows with
// each session created, starts with each raw start.
TEST_F(CaptureTest, TheSameRunningCameraIsNeverRestarted) {
    update(external, true, false);
    update(external, true, true);
    update(external, true, true);
    EXPECT_EQ(control->made, 1);
    EXPECT_TRUE(control->nv12Set);
    EXPECT_TRUE(control->mirroredOff);
    EXPECT_TRUE(control->discards);
    // A single entry means that the two later updates did not configure the device again. The
    // timescale of 30 belongs to a frame duration counted in thirtieths of a second.
    ASSERT_EQ(external->durations.size(), 1u);
    EXPECT_EQ(external->durations[0].timescale, 30);

    // The move to the built-in camera uses the raw stream, so the session count stays at 1.
    update(builtIn, true, false);
    update(builtIn, true, true);
    EXPECT_EQ(cameras.physical[0].starts, 1);
    EXPECT_EQ(control->made, 1);
    // A session the platform stopped is restarted by the next update.
    update(external, true, false);
    // Returning to the external camera made the second session. Marking it stopped makes the next
    // update create a third, although device and flags are unchanged.
    control->running = false;
    update(external, true, false);
    EXPECT_EQ(control->made, 3);
}

// Only 1280x720 and 1920x1080 pass here. Any other size in the table is not sent, and the camera's
// id is remembered so that the next update opens it through the session.
TEST_F(CaptureTest, RawFramesOfOtherSizesSendTheCameraToTheSession) {
    struct Case {
        int w, h;
        bool accepted;
    };
    for (const auto& c : {Case{640, 480, false}, Case{1440, 1080, false}, Case{1920, 1088, false},
                          Case{1280, 720, true}, Case{1920, 1080, true}}) {
        // The remembered id lives in the capture, so each size needs a new one; otherwise one
        // refused size would keep the following cases off the raw input.
        TearDown();
        *control = Session::Control{};
        cameras.enqueued = 0;
        cameras.sinkQueue.clear();
        SetUp();
        EXPECT_EQ(update(builtIn, false, true).first, "仮想カメラ使用中");
        ASSERT_TRUE(onWork([&] { return capture->rawRunning(); }));
        raw(frame(c.w, c.h, 1.0));
        EXPECT_EQ(sent(), c.accepted ? 1 : 0) << c.w << "x" << c.h;
        EXPECT_EQ(onWork([&] { return capture->fallbackID(); }), c.accepted ? "" : "built-in");
        // The refused frame only records the fallback. This update is what performs the switch,
        // hence one session for a refused size and none for an accepted one.
        update(builtIn, false, true);
        EXPECT_EQ(onWork([&] { return capture->rawRunning(); }), c.accepted) << c.w;
        EXPECT_EQ(control->made, c.accepted ? 0 : 1) << c.w;
    }
    EXPECT_GE(log.count("input size="), 1);
    // One raw start for each of the five sizes. The log is not cleared between cases, and the
    // three session starts do not add to this count.
    EXPECT_EQ(log.count("Camera input started"), 5);
}

// Frames are compared with the last accepted one, not with the last that arrived. At 20 ms
// spacing, 10.020 is dropped, but 10.040 lies 40 ms after 10.000 and passes; 10.060 is again only
// 20 ms later.
TEST_F(CaptureTest, RawFramesCloserThan25MillisecondsAreDropped) {
    update(builtIn, false, true);
    auto renderedAt = [&](std::vector<double> times) {
        std::vector<bool> out;
        for (double t : times) {
            int before = sent();
            raw(frame(1280, 720, t));
            out.push_back(sent() > before);
            // Empties the sink after each frame, so that a filled queue cannot be mistaken for a
            // frame dropped by its time.
            cameras.drain();
        }
        return out;
    };
    EXPECT_EQ(renderedAt({10.000, 10.020, 10.040, 10.060}),
              (std::vector<bool>{true, false, true, false}));
    // The last accepted time is now 11.060. The next list steps back to 11.050, passes, passes
    // again on the repeat, and then drops 11.060 for being 10 ms later.
    EXPECT_EQ(renderedAt({11.000, 11.030, 11.060}), (std::vector<bool>{true, true, true}));
    // Backwards, and then a repeat of the same time, pass and restart the comparison.
    EXPECT_EQ(renderedAt({11.050, 11.050, 11.060}), (std::vector<bool>{true, true, false}));
}

TEST_F(CaptureTest, OnlyTheNewestQueuedRawFrameIsRendered) {
    update(builtIn, false, true);
    {
        // These three frames are queued without a readiness signal, so nothing reads them until
        // the fourth arrives. A single send and an empty queue then show that the older ones were
        // discarded.
        std::lock_guard lock(cameras.mutex);
        cameras.physical[0].ready.push_back(frame(1280, 720, 1.0, 10));
        cameras.physical[0].ready.push_back(frame(1280, 720, 1.1, 20));
        cameras.physical[0].ready.push_back(frame(1920, 1080, 1.2, 30));
    }
    // Through the real readiness path: the stream's callback, the input queue, the work queue.
    cameras.arrive("built-in", frame(1920, 1080, 1.3));
    // The arrival crosses other threads before it reaches the work queue, so settle alone could
    // return too early. The wait is bounded at 500 steps of 2 ms, about one second.
    for (int i = 0; i < 500 && sent() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Lets any further render finish, so that a second send would be seen by the check below.
    settle();
    EXPECT_EQ(sent(), 1);
    std::lock_guard lock(cameras.mutex);
    EXPECT_TRUE(cameras.physical[0].ready.empty());
}

TEST_F(CaptureTest, AStalledRawCameraMovesToTheSessionForGood) {
    update(builtIn, false, true);
    raw(frame(1280, 720, 1.0));
    // 1.4 s of silence is still tolerated and 1.6 s is not. The stall is noticed by an update,
    // which is why one follows each step of the clock.
    clock = clock + 1.4;
    update(builtIn, false, true);
    EXPECT_TRUE(onWork([&] { return capture->rawRunning(); }));
    clock = clock + 0.2;  // 1.6 s since the last accepted frame
    update(builtIn, false, true);
    EXPECT_FALSE(onWork([&] { return capture->rawRunning(); }));
    EXPECT_EQ(control->made, 1);
    // It stays there across stops.
    update(builtIn, false, false);
    update(builtIn, false, true);
    EXPECT_FALSE(onWork([&] { return capture->rawRunning(); }));
    // Still the first start: stopping and starting again did not give the raw stream another try.
    EXPECT_EQ(cameras.physical[0].starts, 1);
}

// The stall clock runs from the camera's last delivery, not from our last read: a render
// that takes longer than the stall time while frames keep coming is no stall, one during which
// the camera fell silent is, and a camera that really stops gets its status.
TEST_F(CaptureTest, OnlyACameraThatStopsDeliveringCountsAsStalled) {
    struct Case {
        const char* name;
        bool deliversDuringRender;
        bool stalled;
    };
    // With the session unable to open, falling back becomes visible as a status instead of a
    // silent change of input.
    control->failAt = Session::FailAt::input;  // the session cannot open this camera
    for (const Case& c : {Case{"slow render, camera alive", true, false},
                          Case{"slow render, camera silent", false, true}}) {
        SCOPED_TRACE(c.name);
        // Stops the input left by the previous case, so that each case begins with a new raw
        // start.
        update(builtIn, false, false);
        update(builtIn, false, true);
        ASSERT_TRUE(onWork([&] { return capture->rawRunning(); }));
        // The model's refresh comes in while the frame renders and runs right after it.
        segmenter->during = [&] {
            clock = clock + 1.2;
            capture->update(layout, builtIn, false, true, true);
            if (c.deliversDuringRender) {
                cameras.arrive("built-in", frame(1280, 720, 2.0));
            }
            clock = clock + 0.8;  // 2 s in this render
        };
        raw(frame(1280, 720, 1.0));
        settle();
        const auto [text, active] = onWork([&] { return reports.back(); });
        EXPECT_EQ(onWork([&] { return capture->rawRunning(); }), !c.stalled);
        if (c.stalled) {
            EXPECT_EQ(text, "カメラを開けません");
            EXPECT_FALSE(active);
        } else {
            EXPECT_EQ(text, "仮想カメラ使用中");
            // Staying on the raw stream means that no session was even attempted.
            EXPECT_EQ(control->made, 0);
        }
    }
}

// A camera that keeps saying a frame is ready while every buffer it has is broken (as a
// webcam does with incomplete frames) delivers nothing: it is given up like a silent one.
TEST_F(CaptureTest, ACameraOfOnlyBrokenBuffersCountsAsStalled) {
    // As above, the failing session turns the fallback into a status that can be checked.
    control->failAt = Session::FailAt::input;
    update(builtIn, false, true);
    ASSERT_TRUE(onWork([&] { return capture->rawRunning(); }));
    raw(frame(1280, 720, 1.0));
    settle();
    for (int i = 0; i < 60; ++i) {  // 2 s of broken buffers at 30 per second
        clock = clock + 1.0 / 30;
        // Signals readiness without a usable frame. The read that follows must not count as a
        // delivery, or the stall clock would restart 30 times a second.
        cameras.signalEmpty("built-in");
        // Read at once, as the arrivals do when the queue is free.
        capture->work().sync([this] { capture->readInput(); });
    }
    update(builtIn, false, true);
    settle();
    EXPECT_FALSE(onWork([&] { return capture->rawRunning(); }));
    EXPECT_EQ(onWork([&] { return reports.back(); }).first, "カメラを開けません");
}

TEST_F(CaptureTest, ExternalAndUnauthorisedCamerasNeverUseTheRawInput) {
    update(external, false, true);
    EXPECT_EQ(cameras.physical[1].starts, 0);
    EXPECT_EQ(control->made, 1);
    // Without permission the built-in camera goes straight to the session: its raw start is not
    // even tried, so starts stays at 0.
    builtIn->allowed = false;
    update(builtIn, false, true);
    EXPECT_EQ(cameras.physical[0].starts, 0);
    EXPECT_EQ(control->made, 2);
    // A raw start that fails falls through to the session silently.
    builtIn->allowed = true;
    cameras.physical[0].failStart = true;
    // Switching away first matters: the built-in camera is already running in a session, and an
    // update for the same running camera would leave it there without trying the raw stream.
    update(external, false, true);
    EXPECT_EQ(update(builtIn, false, true).first, "仮想カメラ使用中");
    // The failed attempt is counted as a start. Sessions by now: external, built-in, external, and
    // built-in again after the failure, four in all.
    EXPECT_EQ(cameras.physical[0].starts, 1);
    EXPECT_EQ(control->made, 4);
}

// At 5 fps a frame is due every 200 ms, so 20.05 is skipped after 20.00. A new reader resets that
// pacing: 20.10 is rendered only 100 ms after the last picture, so the reader does not wait for
// its first one.
TEST_F(CaptureTest, AReaderArrivingDuringThePreviewRendersAtOnce) {
    layout.setMotion(4);  // 5 fps
    auto layer = capture->layerForPreview();
    EXPECT_EQ(update(external, true, false).first, "プレビュー中");
    session(frame(1280, 720, 20.00));
    ASSERT_TRUE(layer->displayed());
    auto shown = layer->generation();
    session(frame(1280, 720, 20.05));
    EXPECT_EQ(layer->generation(), shown) << "paced out";
    // With only a preview there is nobody to re-send to, so no picture is kept.
    EXPECT_FALSE(onWork([&] { return capture->holding(); }));

    EXPECT_EQ(update(external, true, true).first, "仮想カメラ使用中");
    session(frame(1280, 720, 20.10));
    EXPECT_EQ(sent(), 1) << "the cadence was reset";
    EXPECT_TRUE(onWork([&] { return capture->holding(); }));
    // Paced-out frames now re-send the held picture with a new time.
    cameras.drain();
    session(frame(1280, 720, 20.15));
    EXPECT_EQ(sent(), 2);
    // Three frames have been shown or sent from two renders, at 20.00 and 20.10. The re-send at
    // 20.15 reuses the finished picture and computes no mask.
    EXPECT_EQ(segmenter->calls, 2);
}

TEST_F(CaptureTest, ASinkThatCannotOpenKeepsThePreviewOnly) {
    auto layer = capture->layerForPreview();
    cameras.sinkRefuses = true;
    // A refused sink does not take the preview down: the status names the fault but stays active,
    // and frames reach the layer only.
    EXPECT_EQ(update(external, true, true),
              (std::pair<std::string, bool>{"Mistvane に接続できません", true}));
    session(frame(1280, 720, 1.0));
    EXPECT_TRUE(layer->displayed());
    EXPECT_EQ(sent(), 0);
    // With the preview gone too, nothing can use the frames, so the session stops and the layer is
    // cleared.
    EXPECT_EQ(update(external, false, true),
              (std::pair<std::string, bool>{"Mistvane に接続できません", false}));
    EXPECT_FALSE(onWork([&] { return capture->sessionRunning(); }));
    EXPECT_FALSE(layer->displayed());
    // The cause gone, the next update recovers.
    cameras.sinkRefuses = false;
    EXPECT_EQ(update(external, false, true).first, "仮想カメラ使用中");
    session(frame(1280, 720, 2.0));
    EXPECT_EQ(sent(), 1);
}

TEST_F(CaptureTest, ClosingThePreviewFlushesItOnceAndFramesFlowOn) {
    auto layer = capture->layerForPreview();
    EXPECT_EQ(capture->layerForPreview(), layer);
    update(external, true, true);
    session(frame(1280, 720, 1.0));
    ASSERT_TRUE(layer->displayed());
    // The generation is used to count flushes: closing the preview adds one, the repeated update
    // adds none, and the later frame goes to the sink without touching the layer.
    auto before = layer->generation();
    update(external, false, true);
    EXPECT_FALSE(layer->displayed());
    EXPECT_EQ(layer->generation(), before + 1);
    update(external, false, true);
    cameras.drain();
    session(frame(1280, 720, 1.1));
    EXPECT_EQ(layer->generation(), before + 1);
    EXPECT_EQ(sent(), 2);
    // Until it is released the same layer is handed out on each request; afterwards a request
    // yields another.
    capture->releasePreview();
    EXPECT_NE(capture->layerForPreview(), layer);
}

TEST_F(CaptureTest, OnlyAChangedLayoutForgetsTheReusedMask) {
    update(external, false, true);
    // Two identical pictures 33 ms apart: the second is sent with the mask of the first.
    for (double t : {1.000, 1.033}) {
        session(frame(1280, 720, t));
        cameras.drain();
    }
    EXPECT_EQ(segmenter->calls, 1) << "a still picture reuses its mask";
    // Setting an equal layout must keep the mask. Only the moved one below forces a second
    // segmentation, although the picture itself has not changed.
    capture->setLayout(layout);
    session(frame(1280, 720, 1.066));
    cameras.drain();
    EXPECT_EQ(segmenter->calls, 1);
    Layout moved = layout;
    moved.move(0.4, 0.6);
    capture->setLayout(moved);
    session(frame(1280, 720, 1.100));
    EXPECT_EQ(segmenter->calls, 2);
}

TEST_F(CaptureTest, FullTransparencyComputesNoMaskAndSendsWhite) {
    layout.setTransparency(100);
    update(external, false, true);
    // The input is dark, luma 40, so white in the output cannot come from the camera picture.
    session(frame(1280, 720, 1.0, 40));
    EXPECT_EQ(segmenter->calls, 0);
    std::lock_guard lock(cameras.mutex);
    ASSERT_EQ(cameras.sinkQueue.size(), 1u);
    const auto& out = *cameras.sinkQueue.front().buffer;
    EXPECT_EQ(out.width(), 1920);
    for (int i = 0; i < 4; ++i) {
        // Reads the four bytes of the pixel in row 540, column 960, which is 3840 bytes into that
        // row at four bytes per pixel.
        EXPECT_EQ(out.data(0)[540 * out.stride(0) + 960 * 4 + i], 255);
    }
}

// With the layout's motion left at its default, frames 33 ms apart are each rendered, so there is
// never a gap for a held picture to fill.
TEST_F(CaptureTest, AtFullMotionNothingIsHeldOrResent) {
    update(external, false, true);
    for (int i = 0; i < 6; ++i) {
        session(frame(1280, 720, 1.0 + i / 30.0));
        EXPECT_FALSE(onWork([&] { return capture->holding(); }));
        cameras.drain();
    }
    EXPECT_EQ(sent(), 6);
}

TEST_F(CaptureTest, StatisticsAreWrittenByTheFirstRenderedFrameAfterFiveSeconds) {
    layout.setMotion(3);  // 1 fps
    update(external, false, true);
    session(frame(1280, 720, 1.0));
    // Clock and frame times move separately: the clock decides when statistics are due, the frame
    // times decide what is rendered. At 4.9 s nothing is due; at 5.1 s it is, but the frame at 2.5
    // comes only 0.5 s after 2.0 and is re-sent. The one at 3.1 is rendered and writes the line.
    clock = clock + 4.9;
    session(frame(1280, 720, 2.0));
    EXPECT_EQ(log.count("fps="), 0);
    clock = clock + 0.2;
    cameras.drain();
    session(frame(1280, 720, 2.5));  // paced out: re-sent, not rendered
    EXPECT_EQ(log.count("fps="), 0);
    session(frame(1280, 720, 3.1));
    EXPECT_EQ(log.count("fps="), 1);
    EXPECT_EQ(log.count("fps=0.5"), 1) << "three frames over 5.1 s, well, 3/5.1";
}

TEST_F(CaptureTest, FramesFromAReplacedSessionAreDropped) {
    update(external, false, true);
    // Keeps the first session's delegate and output, because the control will hold those of its
    // replacement after the next update.
    auto oldDelegate = control->delegate;
    auto oldOutput = control->output;
    auto other = std::make_shared<fakes::Camera>("other", DeviceType::external);
    update(other, false, true);
    // Imitates a frame still in flight when its session was replaced. The captures by reference
    // stay valid because settle waits for the job.
    control->queue->async([&] { oldDelegate(oldOutput, frame(1280, 720, 1.0)); });
    settle();
    EXPECT_EQ(sent(), 0);
    session(frame(1280, 720, 1.1));
    EXPECT_EQ(sent(), 1);
}

TEST_F(CaptureTest, TheAnchorFollowsThePersonWhileThePreviewIsShown) {
    layout.move(0.3, 0.5);  // left of centre: the anchor is the person's left edge
    // The anchor within the unit square, which is the answer as long as no person has been
    // located.
    const Point unit = layout.resizeAnchor(Rect{0, 0, 1, 1});
    EXPECT_EQ(capture->resizeAnchor(layout), unit);
    update(external, true, false);
    session(frame(1280, 720, 1.0));
    EXPECT_NE(capture->resizeAnchor(layout), unit);
    // Losing the device stops the input, and the anchor must not keep following a person who is no
    // longer shown.
    update(nullptr, true, false);
    EXPECT_EQ(capture->resizeAnchor(layout), unit);
}

}  // namespace
}  // namespace mistvane

namespace mistvane {
namespace {

// A stop flushes the preview layer, so its generation reveals whether an idle update performed
// one. Idle on top of idle must leave it alone; idle after a running input raises it by one.
TEST_F(CaptureTest, AnIdleUpdateWithNothingRunningStopsNothing) {
    auto layer = capture->layerForPreview();
    settle();
    auto before = layer->generation();
    EXPECT_EQ(update(builtIn, false, false).first, "待機中");
    EXPECT_EQ(layer->generation(), before) << "no stop, so no flush";
    update(builtIn, false, true);
    // Taken again after the start, so that only the stop is measured.
    before = layer->generation();
    EXPECT_EQ(update(builtIn, false, false).first, "待機中");
    EXPECT_EQ(layer->generation(), before + 1);
    EXPECT_FALSE(onWork([&] { return capture->rawRunning() || capture->sink().connected(); }));
}

}  // namespace
}  // namespace mistvane
