/*
 * Runs a real ExtensionHost on an event loop in its own thread, listening on a socket in a
 * temporary folder, and drives it from the test thread and from child processes. Writers come in
 * through Sink over ServiceCameraSystem, while raw sockets send single protocol messages,
 * including malformed ones. Pictures and reader changes end at a FakeOutput that the host owns,
 * and the tests look at it by posting work to the loop and waiting for the answer. The host must
 * be started before that waiting can work, and the loop must be stopped before the host is
 * destroyed. Further tests use the socket setup and ExecutableCheck directly, without a host.
 */
#include "extension/ExtensionHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/pipeline/Sink.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "common/BufferPool.h"
#include "common/HostClock.h"
#include "common/Sample.h"
#include "extension/WriterCheck.h"
#include "tests/extension/Fakes.h"

namespace mistvane::extension {
namespace {

namespace fs = std::filesystem;
namespace p = protocol;

// Records what the host delivers and plays the part of readers. The fields have no lock, so tests
// touch them only through onLoop or eventually, which run on the loop thread.
class FakeOutput : public Output {
  public:
    bool isAvailable = true;
    bool reading = false;
    int frames = 0;
    int whites = 0;
    int stops = 0;
    std::uint8_t firstByte = 0;
    std::uint64_t lastIdentity = 0;
    std::uint64_t lastGeneration = 0;
    // Absent both before the first frame and after a frame whose writer gave no area, so a test
    // has to see `frames` grow before it reads a meaning into this.
    std::optional<Area> lastPainted;
    std::optional<Area> whitePainted;
    PictureRef held;  // kept only while `hold` is set
    bool hold = false;

    std::string name() const override { return "fake"; }
    bool available() const override { return isAvailable; }
    bool hasReaders() const override { return reading; }
    std::vector<std::string> names;
    std::vector<std::string> readers() const override { return names; }
    std::int64_t lastWhiteNs = 0;
    std::int64_t longestWhiteGapNs = 0;  // between white frames, since it was last reset

    void send(const OutputFrame& frame) override {
        // White frames are counted apart and return early. `frames`, `firstByte` and the other
        // last values therefore describe only pictures that came from a writer.
        if (frame.white) {
            ++whites;
            const std::int64_t now = HostClock::nanoseconds();
            // Zero means no white frame has come yet, so the first one only sets the starting
            // time. White frames at 100, 133 and 180 ms give gaps of 33 and 47, and 47 is kept.
            // After a test resets only the longest gap, the next gap still counts from the last
            // white frame before the reset.
            if (lastWhiteNs != 0) {
                longestWhiteGapNs = std::max(longestWhiteGapNs, now - lastWhiteNs);
            }
            lastWhiteNs = now;
            whitePainted = frame.picture->painted;
            return;
        }
        ++frames;
        firstByte = frame.picture->data[0];
        lastIdentity = frame.picture->identity;
        lastGeneration = frame.picture->generation;
        lastPainted = frame.picture->painted;
        // Assigning null when `hold` is off also lets go of a picture kept earlier, so no more
        // than the latest picture is ever referenced from here.
        held = hold ? frame.picture : nullptr;
    }
    void sourceStopped() override {
        ++stops;
        held.reset();
    }
    // Tests set the fields first and call this last within the same loop task, so whoever is
    // notified finds the new values complete.
    void change() { notifyChanged(); }
};

// Resolves the kernel's link to the running program. Used as the expected writer, it makes
// connections from the test process itself count as the genuine writer.
std::string selfExecutable() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The test body acts as the client on its own thread while `thread` runs the loop that serves it.
// Anything living on the loop is reached through onLoop.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep parallel runs from sharing a folder, and with it a
        // socket.
        dir = fs::temp_directory_path() /
              ("mistvane-host-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "mistvane" / "camera.sock").string();
    }
    void TearDown() override {
        // The loop has to end before the folder goes, since the host still listens on a socket
        // inside it. This also works when no host was started: there is then no thread to join and
        // no host to reset.
        stopLoop();
        fs::remove_all(dir);
    }
    // Builds everything on the test thread and starts the loop thread last, so the setup needs no
    // locking. Passing another path as `expected` turns the test process into a client with the
    // wrong executable.
    void startHost(std::string expected = selfExecutable()) {
        check = std::make_unique<ExecutableCheck>(expected, getuid());
        // Both closures reach `check` through the fixture, so it has to stay alive for as long as
        // the camera may judge a client.
        WriterPolicy policy{
            "ABCDE12345",
            [this](const Client& c) { return signedNivette(c, "ABCDE12345", *check, log); },
            [this](Client& c, ExecutableCheck::Done done) {
                return check->identify(c, std::move(done));
            }};
        camera = Camera::create(queue, log, std::move(policy));
        host = std::make_unique<ExtensionHost>(loop, queue, log, *camera);
        std::string error;
        auto listener = listenOnServiceSocket(path, error);
        ASSERT_TRUE(listener) << error;
        ASSERT_TRUE(host->serve(std::move(listener)));
        auto o = std::make_unique<FakeOutput>();
        // The raw pointer is taken before ownership moves to the host. It must not be used once
        // stopLoop has reset the host.
        output = o.get();
        host->addOutput(std::move(o));
        thread = std::thread([this] { loop.run(); });
    }
    void stopLoop() {
        if (thread.joinable()) {
            // Quitting is posted so that it happens on the loop's own thread. Only after the join
            // is the host destroyed, when no loop task can still be using it.
            loop.post([this] { loop.quit(); });
            thread.join();
        }
        host.reset();
    }
    template <class F>
    auto onLoop(F f) {
        // Runs `f` on the loop thread and blocks until its result is there. The posted task
        // captures `f` and the promise by reference, which works because this call waits for the
        // result before it returns. It needs a running loop, and a loop callback must not call it,
        // as it would wait for the very thread it is blocking.
        std::promise<decltype(f())> promise;
        loop.post([&] {
            // A promise of void takes no value, so functions without a result need their own
            // branch.
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                promise.set_value();
            } else {
                promise.set_value(f());
            }
        });
        return promise.get_future().get();
    }
    template <class F>
    bool eventually(F condition) {
        // Up to 300 tries with 10 ms between them give a condition about three seconds, plus the
        // trips to the loop. The condition is evaluated on the loop thread, so it may read the
        // host and the output directly.
        for (int i = 0; i < 300; ++i) {
            if (onLoop(condition)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void setReaders(bool readers) {
        // Field and notification go in one loop task, so the loop cannot run other work between
        // the two.
        onLoop([&] {
            output->reading = readers;
            output->change();
        });
    }
    int rawClient() {
        // Sequenced packets keep message boundaries, so one send arrives as one message. The
        // caller owns the returned descriptor and closes it.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Limits a blocking receive to two seconds, so a silent service fails a test instead of
        // hanging it.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    // Sends `m` (with `fd`) and waits for the reply; absent when the service hung up.
    std::optional<p::Message> ask(int socket, const p::Message& m, int fd = -1) {
        if (!p::send(socket, m, fd)) {
            return std::nullopt;
        }
        // Two seconds without an answer, or a failed poll, also give an absent reply, so callers
        // cannot tell these from a hang-up. The reply is simply the next message on the socket,
        // which may be an unasked readers notice when the camera is being read.
        pollfd pfd{socket, POLLIN, 0};
        if (poll(&pfd, 1, 2000) != 1) {
            return std::nullopt;
        }
        p::Message reply;
        p::OwnedFd none;
        if (p::receive(socket, reply, none) != p::Received::message) {
            return std::nullopt;
        }
        return reply;
    }
    static bool hungUp(int socket) {
        pollfd pfd{socket, POLLIN, 0};
        if (poll(&pfd, 1, 2000) != 1) {
            return false;
        }
        // Receiving zero bytes is the end of the connection. A message still queued would be
        // received first and make this false, so it suits only clients that have no notices
        // waiting.
        char b;
        return recv(socket, &b, 1, 0) == 0;
    }

    fs::path dir;
    std::string path;
    EventLoop loop;
    LoopQueue queue{loop};
    testing::RecordingLog log;
    std::unique_ptr<ExecutableCheck> check;
    std::shared_ptr<Camera> camera;
    std::unique_ptr<ExtensionHost> host;
    // Owned by the host; see startHost.
    FakeOutput* output = nullptr;
    std::thread thread;
};

Sample sampleOf(std::shared_ptr<PixelBuffer> buffer, std::uint8_t fill) {
    // One value fills the whole first plane, row padding included, so FakeOutput::firstByte is
    // enough to tell which sample arrived. The buffer must not be null.
    std::memset(buffer->data(0), fill,
                buffer->stride(0) * static_cast<std::size_t>(buffer->height()));
    Sample s;
    s.buffer = std::move(buffer);
    // Stamped at creation. Tests that retry a send stamp it again, so that the time spent waiting
    // does not make the frame old.
    s.presentationNanoseconds = HostClock::nanoseconds();
    return s;
}

TEST_F(HostTest, TheDeviceIsListedWhileAnOutputIsAvailable) {
    startHost();
    ServiceCameraSystem system(path);
    Sink sink(system);
    EXPECT_EQ(sink.find(), ExtensionHost::kDeviceObject);
    // The scopes are seen from the client: the stream it writes into is in the output scope, the
    // one it reads from in the input scope.
    EXPECT_EQ(sink.ids(2, cmio::kDeviceStreams, cmio::kScopeOutput),
              std::vector<std::uint32_t>{ExtensionHost::kSinkStreamObject});
    EXPECT_EQ(sink.ids(2, cmio::kDeviceStreams, cmio::kScopeInput),
              std::vector<std::uint32_t>{ExtensionHost::kSourceStreamObject});
    // The sink's queue holds two buffers. The retry loops and the limit on buffers in use in later
    // tests follow from this.
    EXPECT_EQ(sink.ids(ExtensionHost::kSinkStreamObject, cmio::kStreamSinkQueueSize),
              std::vector<std::uint32_t>{2});
    EXPECT_FALSE(sink.running(2));
    // An unknown property gives an empty list, not an error.
    EXPECT_TRUE(sink.ids(2, cmio::fourcc("zzzz")).empty());
    setReaders(true);
    EXPECT_TRUE(eventually([&] { return host->sourceRunning(); }));
    EXPECT_TRUE(sink.running(2));
    EXPECT_TRUE(sink.hasReader());

    // Availability and readers change in one task with one notification, so the host never sees an
    // output that is gone but still read.
    onLoop([&] {
        output->isAvailable = false;
        output->reading = false;
        output->change();
    });
    EXPECT_TRUE(eventually([&] { return !host->sourceRunning(); }));
    // The same Sink found the device earlier, so these checks also show that it does not go on
    // using an old answer.
    EXPECT_FALSE(sink.find());
    EXPECT_TRUE(sink.ids(2, cmio::kDeviceStreams, cmio::kScopeOutput).empty());
    EXPECT_FALSE(sink.start());
}

// Every connection is told who reads when that changes, and a new one at once while the
// camera is read; the names are made safe, sorted and without repeats.
TEST_F(HostTest, EveryConnectionIsToldWhoReads) {
    startHost();
    // Takes exactly one message and accepts only a readers notice. Any other message, a timeout or
    // a hang-up gives an absent value and fails the caller's assertion.
    auto next = [](int socket) -> std::optional<p::Readers> {
        pollfd pfd{socket, POLLIN, 0};
        p::Message m;
        p::OwnedFd none;
        if (poll(&pfd, 1, 2000) != 1 || p::receive(socket, m, none) != p::Received::message ||
            !std::holds_alternative<p::Readers>(m)) {
            return std::nullopt;
        }
        return std::get<p::Readers>(m);
    };
    const int early = rawClient();
    // connect can succeed before the host has accepted the connection. Without this wait `early`
    // might be treated as a new connection during reading, which is the case `late` covers.
    ASSERT_TRUE(eventually([&] { return host->connections() == 1; }));
    onLoop([&] {
        // The line feed is taken out, so the third name becomes "badname". The last name holds
        // nothing but a control character and disappears, and the second "Chromium" is dropped.
        // Sorting goes by byte value, which puts the capital C before the lower-case b and z.
        output->names = {"zoom", "Chromium", "bad\nname", "Chromium", "\x01"};
        output->reading = true;
        output->change();
    });
    const std::vector<std::string> named = {"Chromium", "badname", "zoom"};
    auto told = next(early);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->names, named);
    // Asked once and without retrying, because the camera must already be running when the notice
    // arrives.
    EXPECT_TRUE(onLoop([&] { return host->sourceRunning(); })) << "told before the camera runs";

    const int late = rawClient();
    told = next(late);
    ASSERT_TRUE(told) << "a connection made while the camera is read is told at once";
    EXPECT_EQ(told->names, named);

    // Readers the output cannot name still count: an empty list says "read, by whom unknown".
    onLoop([&] {
        // `reading` stays true, so only the names change, and that alone has to cause a new
        // notice.
        output->names.clear();
        output->change();
    });
    for (int socket : {early, late}) {
        told = next(socket);
        ASSERT_TRUE(told);
        EXPECT_TRUE(told->names.empty());
    }
    // The names are empty both here and after reading stops, so the host's own answer is what
    // tells the two states apart.
    EXPECT_TRUE(onLoop([&] { return host->anyReaders(); }));
    setReaders(false);
    for (int socket : {early, late}) {
        told = next(socket);
        ASSERT_TRUE(told);
        EXPECT_TRUE(told->names.empty());
    }
    EXPECT_FALSE(onLoop([&] { return host->anyReaders(); }));
    close(early);
    close(late);
}

TEST_F(HostTest, FramesTravelWithoutCopiesAndBuffersComeBack) {
    startHost();
    ServiceCameraSystem system(path);
    Sink sink(system);
    setReaders(true);
    ASSERT_TRUE(eventually([&] { return output->whites > 0; }));
    ASSERT_TRUE(sink.start());
    BufferPool pool;
    {
        // The block limits the life of `first`. At its end this side gives the buffer up, and the
        // pool can hand it out again below.
        auto first = sampleOf(pool.acquire(), 0x42);
        ASSERT_TRUE(sink.send(first));
        ASSERT_TRUE(eventually([&] { return output->frames == 1; }));
        EXPECT_EQ(onLoop([&] { return output->firstByte; }), 0x42);
        // The same buffer re-sent while this side still holds it: the same picture.
        const auto generation = onLoop([&] { return output->lastGeneration; });
        // A send can fail while earlier buffers are still queued, so it is tried up to 50 times,
        // 10 ms apart, with a fresh time stamp each time.
        for (int i = 0; i < 50; ++i) {
            first.presentationNanoseconds = HostClock::nanoseconds();
            if (sink.send(first)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(eventually([&] { return output->frames == 2; }));
        // An unchanged generation is how an output can tell that the second frame shows the same
        // picture as the first.
        EXPECT_EQ(onLoop([&] { return output->lastGeneration; }), generation);
    }
    // Every buffer is released by the service once forwarded; the pool gets them all back.
    for (int i = 0; i < 20; ++i) {
        auto buffer = pool.acquire();
        ASSERT_TRUE(buffer) << "frame " << i << ": the pool ran dry";
        auto s = sampleOf(std::move(buffer), static_cast<std::uint8_t>(i));
        for (int tries = 0; tries < 100; ++tries) {
            s.presentationNanoseconds = HostClock::nanoseconds();
            if (sink.send(s)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Slightly longer than one 33 ms tick, so a frame usually gets a tick of its own before
        // the next one is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
    // The block above brought 2 frames and the loop sends up to 20 more. Asking for 15 leaves room
    // for frames skipped on a busy machine.
    EXPECT_TRUE(eventually([&] { return output->frames >= 15; }));
    // No more than the two buffers a full queue can hold may still be out.
    EXPECT_LE(pool.inUse(), 2);
    const auto counters = onLoop([&] { return host->counters(); });
    EXPECT_GE(counters.forwarded, 15u);
    EXPECT_EQ(log.lines.front(), "Input verification pid=" + std::to_string(getpid()) +
                                     " id= verified=true available=true");
}

TEST_F(HostTest, BuffersOfANewPoolReplaceTheOldRegistrations) {
    startHost();
    ServiceCameraSystem system(path);
    Sink sink(system);
    setReaders(true);
    // Frames stamped before the clock starts would be dropped: wait for it.
    ASSERT_TRUE(eventually([&] { return output->whites > 0; }));
    ASSERT_TRUE(sink.start());
    // Three pools of four: twelve memfds through at most four registrations.
    int sent = 0;
    for (int round = 0; round < 3; ++round) {
        BufferPool pool;
        // Keeping all four samples alive forces the pool to hand out four different buffers. The
        // vector is declared after the pool, so the samples are gone before the pool is destroyed.
        std::vector<Sample> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(sampleOf(pool.acquire(), static_cast<std::uint8_t>(10 * round + i)));
        }
        for (auto& s : held) {
            bool ok = false;
            for (int tries = 0; tries < 100 && !ok; ++tries) {
                s.presentationNanoseconds = HostClock::nanoseconds();
                if (!(ok = sink.send(s))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            ASSERT_TRUE(ok) << "round " << round;
            ++sent;
            // Each frame must be seen before the next is sent, so `sent` and `frames` stay in step
            // and no frame can be passed over unnoticed.
            ASSERT_TRUE(eventually([&] { return output->frames == sent; })) << "round " << round;
            // (sent - 1) % 4 gives back the position within the round. For the third buffer of the
            // last round `sent` is 11, so 10 % 4 is 2 and the expected byte is 20 + 2 = 22, the
            // value it was filled with.
            EXPECT_EQ(onLoop([&] { return output->firstByte; }), 10 * round + (sent - 1) % 4);
        }
    }
    // Replacing registrations must not have cost the writer its connection.
    EXPECT_TRUE(system.connectedToService());
}

TEST_F(HostTest, OneWriterAtATimeAndAVanishedWriterIsReset) {
    startHost();
    ServiceCameraSystem second(path);
    Sink b(second);
    {
        // A writer process that goes away mid-stream without stopping: its socket closes.
        ServiceCameraSystem first(path);
        Sink a(first);
        ASSERT_TRUE(a.start());
        // Both sinks belong to the same process, so the second is refused for the taken place and
        // not for its identity. The log line below says so with verified=true and available=false.
        EXPECT_FALSE(b.start());
        EXPECT_TRUE(eventually([&] { return camera->input().writer() != nullptr; }));
        EXPECT_EQ(log.lines.back(), "Input verification pid=" + std::to_string(getpid()) +
                                        " id= verified=true available=false");
    }
    // Leaving the block destroyed the first client. Its place must become free from the closed
    // connection alone, since stop was never called.
    EXPECT_TRUE(eventually([&] { return camera->input().writer() == nullptr; }));
    EXPECT_TRUE(b.start());
    b.stop();
    // An orderly stop frees the place as well, although the second client's connection object
    // still exists.
    EXPECT_TRUE(eventually([&] { return camera->input().writer() == nullptr; }));
}

TEST_F(HostTest, AnotherExecutableIsRefused) {
    // The test process does not run /bin/true, so it fails the check even though nobody else is
    // writing. The log therefore shows verified=false together with available=true.
    startHost("/bin/true");
    ServiceCameraSystem system(path);
    Sink sink(system);
    EXPECT_FALSE(sink.start());
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "Dynamic check: 2");
    EXPECT_EQ(log.lines[1], "Input verification pid=" + std::to_string(getpid()) +
                                " id= verified=false available=true");
}

TEST_F(HostTest, BadPacketsCloseOnlyTheirOwnConnection) {
    startHost();
    ServiceCameraSystem good(path);
    Sink sink(good);
    // Opens the good connection before the bad ones, so it is there while each of them is closed.
    ASSERT_TRUE(sink.find());

    const int garbage = rawClient();
    const char junk[] = "definitely not a packet";
    ASSERT_GT(send(garbage, junk, sizeof junk, 0), 0);
    EXPECT_TRUE(hungUp(garbage));
    close(garbage);

    // A reply-type message from a client is out of order.
    const int confused = rawClient();
    ASSERT_TRUE(p::send(confused, p::Consumed{1}));
    EXPECT_TRUE(hungUp(confused));
    close(confused);

    // Enqueue before starting the stream, and of a buffer never registered.
    const int early = rawClient();
    ASSERT_TRUE(p::send(early, p::Enqueue{1, p::kTimeValid, 1, 5, 10, std::nullopt}));
    EXPECT_TRUE(hungUp(early));
    close(early);
    const int unknown = rawClient();
    auto started = ask(unknown, p::StartStream{1, 2, 4});
    ASSERT_TRUE(started);
    // Nobody reads the camera in this test, so no readers notice can come in between and the first
    // message is the status itself.
    EXPECT_EQ(std::get<p::StatusReply>(*started).status, p::Status::ok);
    ASSERT_TRUE(p::send(unknown, p::Enqueue{9, p::kTimeValid, 1, 5, 10, std::nullopt}));
    EXPECT_TRUE(hungUp(unknown));
    close(unknown);

    EXPECT_TRUE(sink.find());  // the good client never noticed
    // The four bad connections must be gone from the host's count too, which leaves the good one.
    EXPECT_TRUE(eventually([&] { return host->connections() == 1; }));
}

// The writer's painted area reaches the outputs with its frame (absent: unknown, the whole
// picture); white frames say they are all white; an area reaching outside its buffer is
// malformed and closes that connection.
TEST_F(HostTest, PaintedAreasReachTheOutputsAndOnesOutsideTheBufferAreRefused) {
    startHost();
    setReaders(true);
    ASSERT_TRUE(eventually([&] { return output->whites > 0; }));
    // White frames carry an area that is present but default, which differs from an absent one.
    EXPECT_EQ(onLoop([&] { return output->whitePainted; }), Area{});
    const int c = rawClient();
    // The status that answers a request, past the readers notices the service sends unasked.
    auto statusOf = [&](const p::Message& m, int fd = -1) {
        // The request is sent once; the loop only reads on until something other than a readers
        // notice comes. Readers were set before this client connected, so such a notice can arrive
        // ahead of the status.
        auto reply = ask(c, m, fd);
        while (reply && std::holds_alternative<p::Readers>(*reply)) {
            pollfd pfd{c, POLLIN, 0};
            p::Message next;
            p::OwnedFd none;
            // Cleared before waiting, so a timeout or hang-up leaves no reply and ends the loop,
            // and the result is `failed`.
            reply.reset();
            if (poll(&pfd, 1, 2000) == 1 && p::receive(c, next, none) == p::Received::message) {
                reply = next;
            }
        }
        auto* status = reply ? std::get_if<p::StatusReply>(&*reply) : nullptr;
        return status ? status->status : p::Status::failed;
    };
    ASSERT_EQ(statusOf(p::StartStream{1, 2, 4}), p::Status::ok);
    // 1920 pixels of 4 bytes make a row of 7680 bytes, and 1080 rows make 8,294,400 bytes.
    const std::size_t size = 7680 * 1080;
    // Without MFD_ALLOW_SEALING the kernel refuses to add seals later. The shrink seal promises
    // that the file cannot get shorter, so whoever maps it does not lose pages under the mapping.
    const int memory = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(ftruncate(memory, static_cast<off_t>(size)), 0);
    ASSERT_EQ(fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    const auto registered = statusOf(p::RegisterBuffer{2, 1, 1920, 1080, 7680, 0x42475241}, memory);
    // Passing a descriptor over a socket gives the receiver its own copy, so closing this one
    // leaves the registered buffer usable.
    close(memory);
    ASSERT_EQ(registered, p::Status::ok);
    // The first area ends exactly on the bottom edge, 100 + 980 = 1080, and the third covers the
    // whole picture. Both lie inside the buffer and must be accepted. The other two check that an
    // absent area and a default one stay distinct on the way to the output.
    const std::optional<Area> areas[] = {Area{600, 100, 720, 980}, std::nullopt,
                                         Area{0, 0, 1920, 1080}, Area{}};
    std::uint64_t sequence = 0;
    for (const auto& area : areas) {
        const int before = onLoop([&] { return output->frames; });
        p::Enqueue e{1, p::kTimeValid, ++sequence, HostClock::nanoseconds(), 33'333'333, area};
        ASSERT_TRUE(p::send(c, e));
        // Waiting for a new frame comes first; otherwise the area compared next could be that of
        // the previous frame.
        ASSERT_TRUE(eventually([&] { return output->frames > before; }));
        EXPECT_EQ(onLoop([&] { return output->lastPainted; }), area);
        // Taken back before the next one: the queue holds two at most.
        ASSERT_TRUE(eventually([&] { return host->counters().forwarded >= sequence; }));
    }
    // 1900 + 21 = 1921, a single column past the 1920 the buffer has.
    const p::Enqueue outside{1,          p::kTimeValid,        ++sequence, HostClock::nanoseconds(),
                             33'333'333, Area{1900, 0, 21, 10}};
    ASSERT_TRUE(p::send(c, outside));
    // Past the notices still queued for this client, the end of the connection.
    bool closed = false;
    for (int i = 0; i < 64 && !closed; ++i) {
        pollfd pfd{c, POLLIN, 0};
        char b[2048];
        if (poll(&pfd, 1, 2000) != 1) {
            break;
        }
        // Each receive takes one whole packet, so every turn removes one notice, and zero bytes
        // mark the end of the connection.
        closed = recv(c, b, sizeof b, 0) == 0;
    }
    EXPECT_TRUE(closed);
    close(c);
}

TEST_F(HostTest, OnlySealedLargeEnoughMemfdsAreAccepted) {
    startHost();
    const int c = rawClient();
    const p::RegisterBuffer reg{1, 1, 1920, 1080, 7680, 0x42475241};
    const std::size_t size = 7680 * 1080;
    // Uses `id` for both the request and the buffer, so each attempt is a registration of its own
    // and is not refused for an id already in use.
    auto statusOf = [&](int fd, std::uint32_t id) {
        auto r = reg;
        r.request = id;
        r.buffer = id;
        auto reply = ask(c, r, fd);
        return reply ? std::get<p::StatusReply>(*reply).status : p::Status::failed;
    };
    // The size is right here and only the shrink seal is missing.
    const int unsealed = memfd_create("t", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(unsealed, static_cast<off_t>(size)), 0);
    EXPECT_EQ(statusOf(unsealed, 1), p::Status::refused);
    const int small = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Sealed correctly but a single byte short of 7680 * 1080.
    ASSERT_EQ(ftruncate(small, static_cast<off_t>(size - 1)), 0);
    ASSERT_EQ(fcntl(small, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    EXPECT_EQ(statusOf(small, 2), p::Status::refused);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(statusOf(pipeFds[0], 3), p::Status::refused);
    const int good = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(ftruncate(good, static_cast<off_t>(size)), 0);
    ASSERT_EQ(fcntl(good, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    EXPECT_EQ(statusOf(good, 4), p::Status::ok);
    EXPECT_EQ(statusOf(good, 4), p::Status::refused);  // the id is taken
    for (int fd : {unsealed, small, pipeFds[0], pipeFds[1], good}) {
        close(fd);
    }
    close(c);
}

// A running test-hostile-client with its standard output read line by line.
class Hostile {
  public:
    // Starts the program in a child process whose standard output goes into a pipe. Descriptors in
    // `keep` must stay open across the exec, so their numbers can be handed over in `args`.
    explicit Hostile(std::vector<std::string> args, std::vector<int> keep = {},
                     std::string program = MISTVANE_HOSTILE_CLIENT) {
        int out[2];
        // Both ends close on exec, so the program keeps just the copy made as descriptor 1, and
        // children started later do not hold this pipe open.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            for (int fd : keep) {
                // Clears the close-on-exec flag. This happens in the child, so the parent's
                // descriptors keep theirs.
                fcntl(fd, F_SETFD, 0);
            }
            std::vector<char*> argv{program.data()};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when the exec failed. _exit leaves without running the test program's
            // exit handlers or flushing its buffers a second time.
            _exit(127);
        }
        // While the parent held a writing end, reading would never reach the end of the output,
        // even after the child had exited.
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~Hostile() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
        // signal. The wait after the kill collects the child, so no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) {
            fclose(out_);
        }
    }
    // The next line of output, without its line feed; empty at the end or after 10 s.
    std::string line() {
        // Holds 255 characters and a terminator; a longer line comes back in pieces.
        char buffer[256];
        pollfd pfd{out_ != nullptr ? fileno(out_) : -1, POLLIN, 0};
        if (out_ == nullptr || poll(&pfd, 1, 10000) != 1 ||
            std::fgets(buffer, sizeof buffer, out_) == nullptr) {
            return {};
        }
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// The child prints its status as a number, so expected values are turned into the same form.
std::string statusText(p::Status s) {
    return std::to_string(static_cast<int>(s));
}

// Idle connections, silent or after one question, never lock the writer out, and the silent
// ones are closed soon.
TEST_F(HostTest, IdleConnectionsNeverLockTheWriterOut) {
    startHost();
    // Silent connections are closed once their time to say hello has passed.
    Hostile silent({path, "idle", "40"});
    EXPECT_EQ(silent.line(), "ready 40");
    EXPECT_TRUE(eventually([&] { return host->connections() == 0; }));
    // The vector keeps the processes, and with them their connections, alive until the test ends.
    std::vector<std::unique_ptr<Hostile>> crowd;
    for (int i = 0; i < 5; ++i) {
        crowd.push_back(std::make_unique<Hostile>(std::vector<std::string>{
            path, "hello-idle", std::to_string(ExtensionHost::kMaxPerPeer)}));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Waiting for the line also ensures that the child has reported its connections
        // before the total is checked.
        EXPECT_EQ(crowd.back()->line().rfind("ready", 0), 0u);
    }
    EXPECT_EQ(host->connections(), ExtensionHost::kMaxConnections);
    // The writer still gets in.
    ServiceCameraSystem system(path);
    Sink sink(system);
    setReaders(true);
    ASSERT_TRUE(eventually([&] { return output->whites > 0; }));
    ASSERT_TRUE(sink.start());
    BufferPool pool;
    auto frame = sampleOf(pool.acquire(), 0x17);
    ASSERT_TRUE(sink.send(frame));
    EXPECT_TRUE(eventually([&] { return output->frames == 1; }));
    EXPECT_TRUE(sink.find());
}

// Only a frame-sized buffer is taken, and only from a client whose executable is the writer's.
TEST_F(HostTest, BuffersAreFrameSizedAndOnlyTheWritersExecutableRegisters) {
    startHost();
    const std::string frame = std::to_string(std::size_t{7680} * 1080);
    // Size and client are tested apart: this buffer has the right size but comes from another
    // executable. The cases below come from the test process, which counts as the writer.
    EXPECT_EQ(Hostile({path, "register", frame}).line(), statusText(p::Status::refused));
    const int c = rawClient();
    auto statusOf = [&](p::RegisterBuffer r, std::size_t bytes) {
        const int memory = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(memory, static_cast<off_t>(bytes)), 0);
        EXPECT_EQ(fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK), 0);
        auto reply = ask(c, r, memory);
        close(memory);
        return reply ? std::get<p::StatusReply>(*reply).status : p::Status::failed;
    };
    const std::size_t size = 7680 * 1080;
    struct Case {
        const char* what;
        p::RegisterBuffer reg;
        std::size_t bytes;
        p::Status status;
    };
    // Ids differ in each case, so none is refused because its id is taken. The smaller picture has
    // a buffer that fits it exactly, and the padded rows add 7936 - 7680 = 256 bytes with a buffer
    // to match, so being consistent is not enough. The last case shows that the connection still
    // works after five refusals.
    const Case cases[] = {
        {"a terabyte",
         {1, 1, 1920, 1080, 7680, 0x42475241},
         std::size_t{1} << 40,
         p::Status::refused},
        {"one page more", {2, 2, 1920, 1080, 7680, 0x42475241}, size + 4096, p::Status::refused},
        {"smaller picture", {3, 3, 1280, 720, 5120, 0x42475241}, 5120 * 720, p::Status::refused},
        {"padded rows", {4, 4, 1920, 1080, 7936, 0x42475241}, 7936 * 1080, p::Status::refused},
        {"other format", {5, 5, 1920, 1080, 7680, 0x56595559}, size, p::Status::refused},
        {"a frame", {6, 6, 1920, 1080, 7680, 0x42475241}, size, p::Status::ok},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(statusOf(k.reg, k.bytes), k.status) << k.what;
    }
    close(c);
}

// A client whose executable is far larger than the writer's asks again and again: it is
// refused at once and the readers' white frames never stop.
TEST_F(HostTest, AHugeExecutableNeitherStallsNorPasses) {
    startHost();
    const fs::path huge = dir / "huge-client";
    // The copy can still be run after it is enlarged, because the loader follows the program
    // headers and ignores what comes after the contents they describe.
    fs::copy_file(MISTVANE_HOSTILE_CLIENT, huge);
    fs::resize_file(huge, std::uintmax_t{4} << 30);  // sparse: no disk, but 4 GiB to read
    setReaders(true);
    ASSERT_TRUE(eventually([&] { return output->whites > 0; }));
    // Forgets gaps from before the client appears, so the limit below measures the time in which
    // it is judged.
    onLoop([&] { output->longestWhiteGapNs = 0; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Hostile({path, "start"}, {}, huge.string()).line(),
                  statusText(p::Status::refused));
    }
    // The service kept ticking while it judged the client (a tick is 33 ms).
    const int before = onLoop([&] { return output->whites; });
    EXPECT_TRUE(eventually([&] { return output->whites >= before + 2; }));
    // One second is about 30 ticks, wide enough for a busy machine but far below what reading 4
    // GiB three times would be expected to take.
    EXPECT_LT(onLoop([&] { return output->longestWhiteGapNs; }), 1'000'000'000);
    EXPECT_EQ(log.lines.back().rfind("Input verification pid=", 0), 0u);
    EXPECT_NE(log.lines.back().find("verified=false"), std::string::npos);
}

// A process connects, hands its connection to another and then runs the writer's executable:
// the connection still belongs to what the process was when it connected.
TEST_F(HostTest, AConnectionHandedOnBeforeAnExecIsRefused) {
    // The expected writer is the program the helper turns into, so looking only at what the
    // process runs now would let it pass.
    startHost("/bin/sleep");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Hostile helper({path, "handoff", std::to_string(pair[1]), "/bin/sleep", "30"}, {pair[1]});
    // With this copy closed, a helper that dies early makes the receive below return zero instead
    // of waiting forever.
    close(pair[1]);
    char tag;
    // On a stream socket a descriptor has to travel with at least one byte of ordinary data.
    iovec iov{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC), 1);
    int handed = -1;
    std::memcpy(&handed, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof handed);
    close(pair[0]);
    // Wait until the helper runs the writer's executable.
    const std::string exe = "/proc/" + std::to_string(helper.pid()) + "/exe";
    // Waits up to about three seconds. /bin may itself be a link, while the kernel reports the
    // resolved path, hence the comparison with the canonical name.
    for (int i = 0; i < 300 && fs::read_symlink(exe) != fs::canonical("/bin/sleep"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fs::read_symlink(exe), fs::canonical("/bin/sleep"));
    // Asked only after the exec, when the process already runs the expected file. The refusal must
    // therefore rest on what was recorded when it connected.
    auto reply = ask(handed, p::StartStream{1, 2, 4});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<p::StatusReply>(*reply).status, p::Status::refused);
    EXPECT_EQ(log.lines.front(),
              "Dynamic check: " + std::to_string(ExecutableCheck::kExecutableChanged));
    close(handed);
}

TEST(ServiceSocket, FolderIsPrivateAndStaleSocketsAreReplaced) {
    const fs::path base = fs::temp_directory_path() / ("mistvane-sock-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string path = (base / "mistvane" / "camera.sock").string();
    std::string error;
    {
        // The listener lives only to the end of this block. Closing it does not remove the socket
        // file, which provides the stale one used afterwards.
        auto first = listenOnServiceSocket(path, error);
        ASSERT_TRUE(first) << error;
        struct stat st {};
        ASSERT_EQ(stat((base / "mistvane").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A live service keeps its socket.
        EXPECT_FALSE(listenOnServiceSocket(path, error));
        EXPECT_NE(error.find("already listens"), std::string::npos);
    }
    // The first listener is gone; its file stays behind and is replaced.
    ASSERT_TRUE(fs::exists(path));
    auto second = listenOnServiceSocket(path, error);
    EXPECT_TRUE(second) << error;
    second.reset();
    // Something that is not a socket is never removed.
    fs::remove(path);
    { std::ofstream(path) << "keep me"; }
    EXPECT_FALSE(listenOnServiceSocket(path, error));
    EXPECT_TRUE(fs::exists(path));
    // A folder with loose permissions is tightened.
    fs::remove(path);
    // Opens the folder to everyone, mode 0777, so the 0700 found below can come only from the
    // listen call.
    fs::permissions(base / "mistvane", fs::perms::all);
    EXPECT_TRUE(listenOnServiceSocket(path, error));
    struct stat st {};
    ASSERT_EQ(stat((base / "mistvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder that is a link to somewhere else is not used.
    fs::remove_all(base / "mistvane");
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "mistvane");
    EXPECT_FALSE(listenOnServiceSocket(path, error));
    // Refusing is not enough: no socket may have been created through the link either.
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "camera.sock"));
    fs::remove_all(base);
}

// The verdict of `identify` on this test process, waiting for a digest when one runs.
ExecutableVerdict identifySelf(ExecutableCheck& check, Client& self, bool* ranElsewhere = nullptr) {
    // Turns the two ways `identify` can answer into one. A verdict known at once is returned
    // directly; for `pending` the function waits for the callback, which may safely use this local
    // promise because the wait comes before the return.
    std::promise<ExecutableVerdict> later;
    const auto caller = std::this_thread::get_id();
    const auto now = check.identify(self, [&](ExecutableVerdict v) {
        // Written before the promise is set, so the waiting caller is sure to see it. When no
        // digest runs the flag is left alone, so a true value also proves that the callback was
        // used.
        if (ranElsewhere != nullptr) {
            *ranElsewhere = std::this_thread::get_id() != caller;
        }
        later.set_value(v);
    });
    if (now != ExecutableVerdict::pending) {
        return now;
    }
    // A late verdict is stored in the client by the caller, not by the callback, so that a
    // following `check` finds it there.
    self.verdict = later.get_future().get();
    return self.verdict;
}

// Fills in what is known when a connection is accepted. The start time and the executable are left
// empty for `identify` to record.
Client selfClient() {
    Client self;
    self.pid = getpid();
    self.uid = getuid();
    self.acceptTicks = bootTicksNow();
    return self;
}

TEST(ExecutableCheck, KernelFactsDecide) {
    auto self = selfClient();
    ExecutableCheck genuine(selfExecutable(), getuid());
    // No callback is needed, because the process runs the expected file itself and the verdict
    // comes at once.
    EXPECT_EQ(genuine.identify(self, nullptr), ExecutableVerdict::genuine);
    ASSERT_NE(self.startTicks, 0u);
    ASSERT_TRUE(self.executable);
    EXPECT_EQ(genuine.check(self).status, 0);

    ExecutableCheck other("/bin/true", getuid());
    auto judged = selfClient();
    EXPECT_EQ(other.identify(judged, nullptr), ExecutableVerdict::other);
    EXPECT_EQ(other.check(judged).status, CodeCheck::kOtherExecutable);
    // The executable matches here and the user id alone is off by one, which must give its own
    // status.
    ExecutableCheck otherUser(selfExecutable(), getuid() + 1);
    judged = selfClient();
    EXPECT_EQ(otherUser.identify(judged, nullptr), ExecutableVerdict::other);
    EXPECT_EQ(otherUser.check(judged).status, CodeCheck::kOtherUser);
    auto recycled = self;
    recycled.startTicks += 1;  // the pid now names a process that started later
    EXPECT_EQ(genuine.check(recycled).status, CodeCheck::kProcessChanged);
    auto early = self;
    // A process cannot connect before it starts. With a start at tick 1000 and an accept at tick
    // 999, the pid must have passed to a later process.
    early.acceptTicks = self.startTicks - 1;
    EXPECT_EQ(genuine.check(early).status, CodeCheck::kProcessChanged);
    // The pid runs another file than the one judged when it connected.
    auto swapped = self;
    swapped.executable->inode += 1;
    EXPECT_EQ(genuine.check(swapped).status, ExecutableCheck::kExecutableChanged);
    // A client whose executable was never recorded is treated like one whose executable changed,
    // so missing facts do not pass.
    auto never = self;
    never.executable.reset();
    EXPECT_EQ(genuine.check(never).status, ExecutableCheck::kExecutableChanged);
    EXPECT_EQ(ExecutableCheck("/nonexistent/mistvane", getuid()).check(self).kind,
              CodeCheck::Result::Kind::noRequirement);
    // A pid that is not running.
    const pid_t child = fork();
    // Once the child has exited and been waited for, its pid no longer names a process.
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    // Keeps the facts recorded for the living process and changes only the pid, so `check` fails
    // on looking the process up. `absent` below has no recorded facts and tests `identify` in the
    // same situation.
    Client gone = self;
    gone.pid = child;
    EXPECT_EQ(genuine.check(gone).kind, CodeCheck::Result::Kind::cannotInspect);
    Client absent = selfClient();
    absent.pid = child;
    EXPECT_EQ(genuine.identify(absent, nullptr), ExecutableVerdict::other);
}

// A copy of the writer's executable elsewhere is read only when its size is the writer's,
// never on the caller's thread, and never for longer than the budget.
TEST(ExecutableCheck, DigestsOnlyForTheSameSizeOffTheCallersThread) {
    const fs::path base =
        fs::temp_directory_path() / ("mistvane-digest-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const auto size = fs::file_size(selfExecutable());

    // A copy is a different file with the same contents, so the file's identity cannot settle the
    // matter and the contents have to be read.
    fs::copy_file(selfExecutable(), base / "copy");
    // A budget no loaded machine runs out of: these copies must be read to the end.
    constexpr std::int64_t kAmple = 60'000'000'000;
    ExecutableCheck copied((base / "copy").string(), getuid(), kAmple);
    auto self = selfClient();
    bool elsewhere = false;
    EXPECT_EQ(identifySelf(copied, self, &elsewhere), ExecutableVerdict::genuine);
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(copied.check(self).status, 0);
    // Known now: the next connection of the same file is judged at once.
    auto again = selfClient();
    // A null callback fits here, since the result of the earlier digest is expected to answer
    // without a new one.
    EXPECT_EQ(copied.identify(again, nullptr), ExecutableVerdict::genuine);

    // Same size, one byte different.
    fs::copy_file(selfExecutable(), base / "changed");
    {
        std::fstream f(base / "changed", std::ios::in | std::ios::out | std::ios::binary);
        // Overwriting in the middle keeps the length, so the size comparison cannot settle this
        // case.
        f.seekp(static_cast<std::streamoff>(size / 2));
        f.put('\x5a' ^ static_cast<char>(f.peek()));
    }
    ExecutableCheck changed((base / "changed").string(), getuid(), kAmple);
    self = selfClient();
    EXPECT_EQ(identifySelf(changed, self), ExecutableVerdict::other);
    EXPECT_EQ(changed.check(self).status, CodeCheck::kOtherExecutable);

    // A huge sparse file of another size: refused at once, without reading a byte of it.
    { std::ofstream((base / "huge").string()) << "x"; }
    fs::resize_file(base / "huge", std::uintmax_t{4} << 30);
    ExecutableCheck huge((base / "huge").string(), getuid());
    self = selfClient();
    // The callback reports a failure if it is ever called, which shows that the size alone
    // decided.
    EXPECT_EQ(huge.identify(self, [](ExecutableVerdict) { ADD_FAILURE() << "digest ran"; }),
              ExecutableVerdict::other);

    // No time to read the copy: not genuine.
    fs::copy_file(selfExecutable(), base / "slow");
    // The contents are equal, so only the budget of 1 can lead to a refusal. A check that cannot
    // finish must not count as a match.
    ExecutableCheck hurried((base / "slow").string(), getuid(), 1);
    self = selfClient();
    EXPECT_EQ(identifySelf(hurried, self), ExecutableVerdict::other);
    fs::remove_all(base);
}

}  // namespace
}  // namespace mistvane::extension
