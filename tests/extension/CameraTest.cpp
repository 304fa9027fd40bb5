#include "extension/Camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "tests/extension/Fakes.h"

namespace mistvane::extension {
namespace {

using testing::FakeQueue;
using testing::FakeStream;
using testing::RecordingLog;

constexpr std::int64_t kMs = 1'000'000;

PictureRef picture(std::uint32_t width = kFrameWidth, std::uint32_t height = kFrameHeight,
                   std::uint32_t format = kFormatBGRA) {
    auto p = std::make_shared<Picture>();
    static std::uint8_t byte = 0;
    p->data = &byte;
    p->size = 1;
    p->width = width;
    p->height = height;
    p->stride = width * 4;
    p->format = format;
    p->identity = 7;
    return p;
}

ConsumeResult frame(std::optional<std::int64_t> pts, PictureRef pic = picture(),
                    std::uint64_t sequence = 1) {
    ConsumeResult r;
    r.sample = StreamSample{std::move(pic), pts, kFrameDurationNs};
    r.sequence = sequence;
    return r;
}

class CameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        camera = Camera::create(
            queue, log, WriterPolicy{"ABCDE12345", [](const Client&) { return true; }, nullptr});
        camera->output().attach(source);
        camera->input().attach(sink);
    }
    void admitWriter() {
        auto client = std::make_shared<Client>();
        client->clientId = "writer";
        client->pid = 42;
        ASSERT_TRUE(camera->input().authorizedToStartStream(client));
        sink.streaming = {client};
        camera->input().startStream();
        log.lines.clear();
    }
    std::size_t whites() const {
        return static_cast<std::size_t>(
            std::count_if(source.sent.begin(), source.sent.end(),
                          [](const auto& s) { return s.sample.picture->identity != 7; }));
    }
    std::vector<const FakeStream::Sent*> forwarded() const {
        std::vector<const FakeStream::Sent*> out;
        for (const auto& s : source.sent) {
            if (s.sample.picture->identity == 7) {
                out.push_back(&s);
            }
        }
        return out;
    }
    // Starts the clock (first tick at once) and returns the opening time.
    std::int64_t start() {
        camera->output().startStream();
        const auto opened = queue.now;
        queue.advanceBy(0);
        return opened;
    }

    FakeQueue queue;
    RecordingLog log;
    FakeStream source;
    FakeStream sink;
    std::shared_ptr<Camera> camera;
};

TEST_F(CameraTest, WithoutAWriterEveryTickSendsTheSameWhitePicture) {
    start();
    queue.advanceBy(2 * Camera::kTickNs);
    ASSERT_EQ(source.sent.size(), 3u);
    const auto& white = *source.sent[0].sample.picture;
    EXPECT_EQ(white.width, kFrameWidth);
    EXPECT_EQ(white.height, kFrameHeight);
    EXPECT_EQ(white.format, kFormatBGRA);
    EXPECT_TRUE(
        std::all_of(white.data, white.data + white.size, [](std::uint8_t b) { return b == 255; }));
    EXPECT_EQ(source.sent[2].sample.picture.get(), &white);  // made once per running period
    EXPECT_EQ(source.sent[2].hostTimeNs, queue.now);
    EXPECT_TRUE(sink.requests.empty());  // nothing to pull from
    // Stopping drops the picture and the clock.
    camera->output().stopStream();
    EXPECT_FALSE(camera->hasWhite());
    EXPECT_EQ(queue.timers(), 0u);
    queue.advanceBy(10 * Camera::kTickNs);
    EXPECT_EQ(source.sent.size(), 3u);
}

TEST_F(CameraTest, AForwardedFrameIsRestampedAndHoldsOffWhiteFor200Ms) {
    admitWriter();
    start();
    ASSERT_EQ(sink.requests.size(), 1u);
    queue.advanceBy(5 * kMs);
    const auto pts = queue.now - 3 * kMs;
    const auto pic = picture();
    auto r = frame(pts, pic, 17);
    r.discontinuity = 4;
    sink.answer(std::move(r));
    queue.runPosted();
    const auto forwardedAt = queue.now;
    auto f = forwarded();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->sample.picture.get(), pic.get());  // the writer's buffer, not a copy
    EXPECT_EQ(f[0]->sample.presentationNs, forwardedAt);
    EXPECT_EQ(f[0]->discontinuity, 4u);
    EXPECT_EQ(sink.scheduled,
              (std::vector<std::pair<std::uint64_t, std::int64_t>>{{17, forwardedAt}}));
    EXPECT_EQ(camera->lastAccepted(), pts);
    EXPECT_EQ(log.lines, std::vector<std::string>{"First frame forwarded"});

    const auto whitesBefore = whites();
    // Ticks until just before T + 200 ms: no white; the writer is asked again each tick.
    while (queue.now + Camera::kTickNs < forwardedAt + Camera::kKeepAliveNs) {
        queue.advanceBy(Camera::kTickNs);
        if (!sink.requests.empty()) {
            sink.answer(ConsumeResult{});  // nothing queued
            queue.runPosted();
        }
    }
    EXPECT_EQ(whites(), whitesBefore);
    queue.advanceBy(Camera::kTickNs);  // the first tick at or after T + 200 ms
    EXPECT_GE(queue.now, forwardedAt + Camera::kKeepAliveNs);
    EXPECT_EQ(whites(), whitesBefore + 1);
    // Only the first frame of a period is logged.
    sink.answer(frame(queue.now - kMs));
    queue.runPosted();
    EXPECT_EQ(forwarded().size(), 2u);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(CameraTest, OnlyFramesPassingEveryCheckAreForwarded) {
    admitWriter();
    const auto opened = start();
    queue.advanceBy(400 * kMs - (queue.now - opened));  // well into the period
    struct Case {
        const char* what;
        std::optional<std::int64_t> ageMs;  // pts = hostNow - age; absent = not a number
        PictureRef pic;
        bool forwarded;
    };
    const std::vector<Case> cases = {
        {"fresh", 10, picture(), true},
        {"same stamp as the last", 10 - 0, picture(), false},
        {"150 ms old", 150, picture(), false},  // older than the last accepted one
        {"later stamp", 5, picture(), true},
        {"from the future", -1, picture(), false},
        {"no time", std::nullopt, picture(), false},
        {"1280x720", 0, picture(1280, 720), false},
        {"another format", 0, picture(kFrameWidth, kFrameHeight, 0x34323076), false},
        {"valid again", 0, picture(), true},
    };
    std::int64_t lastPts = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(sink.requests.size(), 1u) << c.what;
        std::optional<std::int64_t> pts;
        if (c.ageMs) {
            pts = std::string(c.what) == "same stamp as the last" ? lastPts
                                                                  : queue.now - *c.ageMs * kMs;
        }
        const auto before = forwarded().size();
        sink.answer(frame(pts, c.pic));
        queue.runPosted();
        EXPECT_EQ(forwarded().size(), before + (c.forwarded ? 1 : 0)) << c.what;
        EXPECT_FALSE(camera->pending()) << c.what;
        if (c.forwarded) {
            lastPts = *pts;
        }
        // The next tick's request (the clock's phase may have moved a little).
        for (int ms = 0; ms < 2 * Camera::kTickNs / kMs && sink.requests.empty(); ++ms) {
            queue.advanceBy(kMs);
        }
    }
}

TEST_F(CameraTest, AgeLimitAndOpeningTime) {
    admitWriter();
    const auto opened = start();
    // Left over from before the clock started.
    sink.answer(frame(opened - kMs));
    queue.runPosted();
    EXPECT_TRUE(forwarded().empty());
    queue.advanceBy(Camera::kTickNs * 12);  // 400 ms into the period
    for (auto [ageMs, expected] : {std::pair{250, 0u}, std::pair{200, 0u}, std::pair{150, 1u}}) {
        ASSERT_EQ(sink.requests.size(), 1u);
        sink.answer(frame(queue.now - ageMs * kMs));
        queue.runPosted();
        EXPECT_EQ(forwarded().size(), expected) << ageMs << " ms old";
        queue.advanceBy(Camera::kTickNs);
    }
}

TEST_F(CameraTest, OneRequestInFlightAndResetIgnoresTheLateCompletion) {
    admitWriter();
    start();
    queue.advanceBy(3 * Camera::kTickNs);
    EXPECT_EQ(sink.requests.size(), 1u);  // no second request while one is pending
    EXPECT_TRUE(camera->pending());
    const auto generation = camera->generation();
    camera->resetWriter();
    EXPECT_EQ(camera->generation(), generation + 1);
    EXPECT_FALSE(camera->pending());
    sink.answer(frame(queue.now - kMs));  // the late answer
    queue.runPosted();
    EXPECT_TRUE(forwarded().empty());
    queue.advanceBy(Camera::kTickNs);
    EXPECT_EQ(sink.requests.size(), 1u);  // a fresh request from the next tick
    sink.answer(frame(queue.now - kMs));
    queue.runPosted();
    EXPECT_EQ(forwarded().size(), 1u);
}

TEST_F(CameraTest, StopAndStartBeginAFreshPeriod) {
    admitWriter();
    start();
    queue.advanceBy(100 * kMs);
    const auto firstPts = queue.now - kMs;
    sink.answer(frame(firstPts));
    queue.runPosted();
    ASSERT_EQ(forwarded().size(), 1u);
    queue.advanceBy(Camera::kTickNs);
    camera->output().stopStream();
    EXPECT_FALSE(camera->running());
    EXPECT_FALSE(camera->lastAccepted());
    EXPECT_FALSE(camera->opened());
    // A completion that arrives after stop is ignored.
    sink.answer(frame(queue.now - kMs));
    queue.runPosted();
    EXPECT_EQ(forwarded().size(), 1u);

    queue.advanceBy(kMs);
    const auto opened = start();
    EXPECT_EQ(camera->opened(), opened);
    // The new period compares stamps with its own opening only.
    queue.advanceBy(kMs);
    ASSERT_EQ(sink.requests.size(), 1u);
    sink.answer(frame(opened));
    queue.runPosted();
    EXPECT_EQ(forwarded().size(), 2u);
    EXPECT_EQ(log.lines.size(), 2u);  // "First frame forwarded" again for the new period
}

TEST_F(CameraTest, StoppingTheSinkStreamStopsPulling) {
    admitWriter();
    start();
    sink.answer(ConsumeResult{});
    queue.runPosted();
    camera->input().stopStream();
    EXPECT_FALSE(camera->input().writer());
    queue.advanceBy(5 * Camera::kTickNs);
    EXPECT_TRUE(sink.requests.empty());
    EXPECT_EQ(whites(), 6u);
}

// A writer whose frames arrive on their own 30-per-second clock. As the host's sink stream
// does, a request takes the waiting frame at once or waits for the next one.
class PacedWriter : public Stream {
  public:
    explicit PacedWriter(FakeQueue& queue) : queue_(queue) {}
    std::vector<std::int64_t> requestTimes;
    std::vector<std::int64_t> latencies;  // arrival to delivery
    int arrivals = 0;
    int lost = 0;  // replaced by a newer frame before anyone took it

    void arrive() {
        ++arrivals;
        lost += arrival_.has_value() ? 1 : 0;
        arrival_ = queue_.now;
        if (waiting_) {
            deliver(std::exchange(waiting_, nullptr));
        }
    }
    void send(const StreamSample&, std::uint32_t, std::int64_t) override {}
    void consume(const ClientRef&, ConsumeCompletion completion) override {
        requestTimes.push_back(queue_.now);
        if (arrival_) {
            deliver(std::move(completion));
        } else {
            waiting_ = std::move(completion);
        }
    }
    void scheduledOutputChanged(std::uint64_t, std::int64_t) override {}
    std::vector<ClientRef> streamingClients() const override { return {}; }

  private:
    void deliver(ConsumeCompletion completion) {
        ConsumeResult r = frame(*arrival_, picture(), ++sequence_);
        r.waitedNs = queue_.now - *arrival_;
        latencies.push_back(r.waitedNs);
        arrival_.reset();
        completion(std::move(r));
    }
    FakeQueue& queue_;
    std::optional<std::int64_t> arrival_;
    ConsumeCompletion waiting_;
    std::uint64_t sequence_ = 0;
};

TEST_F(CameraTest, TicksSettleJustBeforeTheWritersFramesAndKeepTheirRate) {
    struct Case {
        std::int64_t offsetNs;  // frames arrive this long after the free-running ticks
        std::int64_t periodNs;
        bool settles;  // every frame forwarded within a millisecond once settled
    };
    const std::vector<Case> cases = {
        {1 * kMs, Camera::kTickNs, true},
        {10 * kMs, Camera::kTickNs, true},
        {20 * kMs, Camera::kTickNs, true},
        {25 * kMs, Camera::kTickNs, true},
        {33 * kMs, Camera::kTickNs, true},
        {20 * kMs, Camera::kTickNs - kMs, false},  // a writer faster than the clock
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offsetNs / kMs);
        SetUp();
        PacedWriter writer(queue);
        camera->input().attach(writer);
        admitWriter();
        // A frame is already waiting when the clock starts, so each later one would wait for
        // its tick on a clock that ignored the writer.
        const auto frames = queue.repeat(0, c.periodNs, [&] { writer.arrive(); });
        queue.advanceBy(c.periodNs - c.offsetNs);
        const auto opened = start();
        queue.advanceTo(opened + 2'000'000'000);
        const auto settledAt = queue.now;
        const auto settledFrom = writer.latencies.size();
        queue.advanceTo(opened + 3'000'000'000);
        // Every tick asked once here, so the requests are the ticks: 30 a second, at most one
        // ahead of the free-running clock, never two close together.
        const auto& ticks = writer.requestTimes;
        const auto freeRunning =
            static_cast<std::size_t>((queue.now - opened) / Camera::kTickNs + 1);
        EXPECT_GE(ticks.size(), freeRunning - 1);
        EXPECT_LE(ticks.size(), freeRunning + 1);
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            EXPECT_GE(ticks[i] - ticks[i - 1], Camera::kTickNs - Camera::kPhaseStepNs) << i;
        }
        if (c.settles) {
            ASSERT_GT(writer.latencies.size(), settledFrom + 25);
            for (auto i = settledFrom; i < writer.latencies.size(); ++i) {
                EXPECT_LT(writer.latencies[i], Camera::kSettledNs) << i;
            }
            const auto late = std::count_if(source.sent.begin(), source.sent.end(), [&](auto& s) {
                return s.hostTimeNs > settledAt && s.sample.picture->identity == 7;
            });
            EXPECT_EQ(static_cast<std::size_t>(late), writer.latencies.size() - settledFrom);
        }
        queue.cancel(frames);
        camera->output().stopStream();
        camera.reset();
        source.sent.clear();
    }
}

// The video process's frames come on the camera's beat but not evenly: one with a new mask
// leaves later than one without. Readers still get them on a steady beat, every one of them.
TEST_F(CameraTest, UnevenFramesLeaveOnASteadyBeatAndNoneIsLost) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> delays;  // after each free-running tick, in turn
    };
    const std::vector<Case> cases = {
        {"every third frame 9 ms late", {9 * kMs, 0, 0}},
        {"every other frame 12 ms late", {0, 12 * kMs}},
        {"uneven", {3 * kMs, 0, 14 * kMs, 6 * kMs, 1 * kMs, 11 * kMs, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        PacedWriter writer(queue);
        camera->input().attach(writer);
        admitWriter();
        // Frame k of each round comes its delay after the k-th free-running tick.
        const auto n = static_cast<std::int64_t>(c.delays.size());
        std::vector<MainQueue::TimerId> frames;
        for (std::int64_t k = 0; k < n; ++k) {
            frames.push_back(queue.repeat(5 * kMs + k * Camera::kTickNs + c.delays[std::size_t(k)],
                                          n * Camera::kTickNs, [&] { writer.arrive(); }));
        }
        const auto opened = start();
        queue.advanceTo(opened + 2'000'000'000);
        const auto settled = forwarded().size();
        const int arrivals = writer.arrivals;
        const int lost = writer.lost;
        queue.advanceTo(opened + 5'000'000'000);
        const auto sent = forwarded();
        ASSERT_GT(sent.size(), settled + 80);
        for (auto i = settled + 1; i < sent.size(); ++i) {
            const auto interval = sent[i]->hostTimeNs - sent[i - 1]->hostTimeNs;
            EXPECT_NEAR(double(interval), double(Camera::kTickNs), double(kMs)) << i;
        }
        EXPECT_EQ(writer.lost, lost) << "frames replaced before they were taken";
        EXPECT_NEAR(double(sent.size() - settled), double(writer.arrivals - arrivals), 1.0);
        for (auto f : frames) {
            queue.cancel(f);
        }
        camera->output().stopStream();
        camera.reset();
        source.sent.clear();
    }
}

}  // namespace
}  // namespace mistvane::extension
