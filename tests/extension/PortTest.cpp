/*
 * Checks who may start the camera's input and output streams, and what a refusal, a stop or a
 * second client does to the current writer. Each port test builds a camera on fake streams, a fake
 * clock and a scripted process check, asks a port to authorize a client, then compares the answer
 * with the recorded writer, log lines and number of inspections. The last test calls the signing
 * check directly, without a camera.
 */
#include "extension/Port.h"

#include <gtest/gtest.h>

#include "extension/Camera.h"
#include "extension/WriterCheck.h"
#include "tests/extension/Fakes.h"

namespace mistvane::extension {
namespace {

using testing::FakeQueue;
using testing::FakeStream;
using testing::RecordingLog;

// Gives a preset verdict for any client and counts the calls, so a test can tell a decision made
// by inspection from one made without it.
class CountingCheck : public CodeCheck {
  public:
    Result result{Result::Kind::checked, 0};
    int calls = 0;
    Result check(const Client&) override {
        ++calls;
        return result;
    }
};

ClientRef client(std::string id, pid_t pid, std::string signing = "") {
    auto c = std::make_shared<Client>();
    c->clientId = std::move(id);
    c->pid = pid;
    c->signingIdentifier = std::move(signing);
    return c;
}

// The policy's callback holds this rig's address and uses its check and log, so a rig must stay
// where it was built. The camera is declared last and its reference is therefore released before
// the queue, log and streams it was given.
struct Rig {
    explicit Rig(std::string team) {
        camera = Camera::create(
            queue, log,
            WriterPolicy{
                team, [this, team](const Client& c) { return signedNivette(c, team, check, log); },
                nullptr});
        camera->output().attach(source);
        camera->input().attach(sink);
    }
    FakeQueue queue;
    RecordingLog log;
    CountingCheck check;
    FakeStream source;
    FakeStream sink;
    std::shared_ptr<Camera> camera;
};

TEST(Port, WriterAuthorizationTable) {
    const std::string app = "app.mistvane.Mistvane";
    struct Case {
        const char* what;
        std::string team;
        std::string signing;
        pid_t pid;
        bool checkPasses;
        bool admitted;
        // Zero shows that the decision came before any inspection. The team of 9 is refused with
        // an empty identifier, yet admitted with "ABCDE1234." before the app name, even though the
        // check would fail: a matching prefix needs neither the check nor a team of ten
        // characters. An empty team matches no prefix, so "." before the app name is refused.
        int checks;  // calls of the process inspection
    };
    const std::vector<Case> cases = {
        {"genuine app, checked live", "ABCDE12345", "", 100, true, true, 1},
        {"wrong executable", "ABCDE12345", "", 100, false, false, 1},
        {"team empty refuses even a genuine app", "", "", 100, true, false, 0},
        {"team of 9", "ABCDE1234", "", 100, true, false, 0},
        {"team of 11", "ABCDE123456", "", 100, true, false, 0},
        {"team with a hyphen", "ABCDE-1234", "", 100, true, false, 0},
        {"team of 9, dotted identifier", "ABCDE1234", "ABCDE1234." + app, 100, false, true, 0},
        {"team of 11, colon identifier", "ABCDE123456", "ABCDE123456:" + app, 100, false, true, 0},
        {"plain app identifier is checked", "ABCDE12345", app, 100, true, true, 1},
        {"other team's prefix is checked", "ABCDE12345", "ZZZZZ99999." + app, 100, false, false, 1},
        {"team empty, identifier without team", "", "." + app, 100, true, false, 0},
        {"pid 0", "ABCDE12345", "", 0, true, false, 0},
        {"negative pid", "ABCDE12345", "", -5, true, false, 0},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps an admitted writer from making the next client
        // unavailable, which is why the expected line always ends in available=true.
        Rig s(c.team);
        s.check.result.status = c.checkPasses ? 0 : CodeCheck::kOtherExecutable;
        auto who = client("A", c.pid, c.signing);
        EXPECT_EQ(s.camera->input().authorizedToStartStream(who), c.admitted) << c.what;
        EXPECT_EQ(s.check.calls, c.checks) << c.what;
        // A refused client must not be left behind as the writer.
        EXPECT_EQ(s.camera->input().writer() == who, c.admitted) << c.what;
        ASSERT_FALSE(s.log.lines.empty()) << c.what;
        const auto expected = "Input verification pid=" + std::to_string(c.pid) +
                              " id=" + c.signing + " verified=" + (c.admitted ? "true" : "false") +
                              " available=true";
        EXPECT_EQ(s.log.lines.back(), expected) << c.what;
    }
}

TEST(Port, OneWriterAtATimeAndStopClearsIt) {
    Rig s("ABCDE12345");
    auto first = client("first", 100);
    auto second = client("second", 200);
    ASSERT_TRUE(s.camera->input().authorizedToStartStream(first));
    // The fake stream does not learn of clients by itself, so the test lists the first one as
    // streaming before the second asks.
    s.sink.streaming = {first};
    EXPECT_FALSE(s.camera->input().authorizedToStartStream(second));
    // The second client passes the check and is turned away only because the place is taken; the
    // log keeps the two reasons apart.
    EXPECT_EQ(s.log.lines.back(), "Input verification pid=200 id= verified=true available=false");
    EXPECT_EQ(s.camera->input().writer(), first);
    // The same client may start again.
    EXPECT_TRUE(s.camera->input().authorizedToStartStream(first));
    EXPECT_EQ(s.camera->input().writer(), first);

    const auto generation = s.camera->generation();
    s.camera->input().stopStream();
    EXPECT_FALSE(s.camera->input().writer());
    EXPECT_EQ(s.camera->generation(), generation + 1);
    s.sink.streaming.clear();
    // Nothing is pulled without a writer.
    s.camera->output().startStream();
    // Three ticks pass with a reader started, so an empty request list means the camera chose not
    // to pull, not that its timer had no time to run.
    s.queue.advanceBy(3 * Camera::kTickNs);
    EXPECT_TRUE(s.sink.requests.empty());
    EXPECT_TRUE(s.camera->input().authorizedToStartStream(second));
}

TEST(Port, ReadersAreNeverRefusedNorLogged) {
    // An empty team and pid 0 would each refuse a writer, so admission here shows that the output
    // port does not apply the writer policy.
    Rig s("");
    EXPECT_TRUE(s.camera->output().authorizedToStartStream(client("reader", 0)));
    EXPECT_TRUE(s.log.lines.empty());
    EXPECT_FALSE(s.camera->output().writer());
    EXPECT_EQ(s.camera->output().properties().sinkBufferQueueSize, 0u);
    EXPECT_EQ(s.camera->input().properties().sinkBufferQueueSize, 2u);
    EXPECT_EQ(s.camera->input().properties().sinkBuffersRequiredForStartup, 1u);
    EXPECT_EQ(s.camera->input().name(), "Mistvane Input");
    EXPECT_EQ(s.camera->output().name(), "Mistvane");
}

TEST(SignedNivette, InspectionFailuresAreLoggedWithTheirStatus) {
    RecordingLog log;
    CountingCheck check;
    // The signing identifier stays empty and the pid is positive, so every call gets as far as the
    // scripted check.
    Client c;
    c.pid = 10;
    check.result = {CodeCheck::Result::Kind::cannotInspect, 3};
    EXPECT_FALSE(signedNivette(c, "ABCDE12345", check, log));
    check.result = {CodeCheck::Result::Kind::noRequirement, 0};
    EXPECT_FALSE(signedNivette(c, "ABCDE12345", check, log));
    check.result = {CodeCheck::Result::Kind::checked, CodeCheck::kOtherUser};
    EXPECT_FALSE(signedNivette(c, "ABCDE12345", check, log));
    check.result = {CodeCheck::Result::Kind::checked, 0};
    EXPECT_TRUE(signedNivette(c, "ABCDE12345", check, log));
    // The log is not cleared between the four calls, so comparing the whole list also proves that
    // two of them add no line.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"Cannot inspect input process: 3", "Dynamic check: 1"}));
}

}  // namespace
}  // namespace mistvane::extension
