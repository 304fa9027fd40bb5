/*
 * Runs ServiceCameraSystem against a scripted peer over a real Unix socket, so connecting,
 * replies, timeouts and unasked notices take the same road as in use. Each test gives
 * ScriptedService a function that answers requests; it runs on the service's own thread, so what
 * it shares with the test body is atomic or under a mutex. The test then calls the client and
 * checks the status, the connection and the queue. The service has to exist before the client's
 * first call, because its constructor creates the socket at the path.
 */
#include "app/pipeline/linux/ServiceCameraSystem.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/pipeline/Sink.h"
#include "common/BufferPool.h"

namespace mistvane {
namespace {

namespace p = protocol;

// A scripted stand-in for the camera service: each request of a connection goes to `answer`,
// which sends whatever it likes back on the client's socket.
class ScriptedService {
  public:
    using Answer = std::function<void(int socket, const p::Message& request, int connection)>;

    // Listening begins before the thread starts, so a client can connect as soon as the
    // constructor returns; its connection waits in the backlog until serve() accepts it. The
    // unlink clears a socket file left by an earlier run, since bind fails on an existing path.
    // SOCK_SEQPACKET keeps message boundaries, so one receive takes one whole message.
    ScriptedService(std::string path, Answer answer) : path_(std::move(path)), answer_(answer) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        unlink(path_.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, or serve() would not end. The listener is closed
    // only after the join, so the thread does not poll a closed descriptor.
    ~ScriptedService() {
        stop_ = true;
        thread_.join();
        close(listener_);
        unlink(path_.c_str());
    }
    // Accepted connections so far. The total at that moment is what answer_ gets as its connection
    // number, so it names the asking socket only while clients come one after another, as they do
    // in these tests.
    std::atomic<int> connections{0};

  private:
    void serve() {
        std::vector<int> clients;
        while (!stop_) {
            // Built anew on each pass: slot 0 is the listener and the clients follow from 1. A
            // client accepted below is not in this list yet and is first polled on the next pass.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : clients) {
                fds.push_back({c, POLLIN, 0});
            }
            // The 20 ms limit bounds how long a set stop_ goes unnoticed while no one is talking.
            // A timeout and an error both lead back to the check of stop_.
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                clients.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
                ++connections;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Any event counts, not only POLLIN, so a hang-up also reaches receive() and the
                // client is taken off the list.
                if (fds[i].revents == 0) {
                    continue;
                }
                p::Message m;
                p::OwnedFd fd;
                if (p::receive(fds[i].fd, m, fd) != p::Received::message) {
                    // Everything but a whole message ends this client. Leaving the loop loses
                    // nothing: poll reports waiting data again on the next pass, so the other
                    // clients are served then.
                    close(fds[i].fd);
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                    break;
                }
                answer_(fds[i].fd, m, connections.load());
            }
        }
        for (int c : clients) {
            close(c);
        }
    }
    std::string path_;
    Answer answer_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A reply has to carry the number of the request it answers. Enqueue has no case here and would
// give 0; the scripts answer it by its sequence instead.
std::uint32_t requestOf(const p::Message& m) {
    if (auto* r = std::get_if<p::PropertySize>(&m))
        return r->request;
    if (auto* r = std::get_if<p::PropertyData>(&m))
        return r->request;
    if (auto* r = std::get_if<p::StartStream>(&m))
        return r->request;
    if (auto* r = std::get_if<p::StopStream>(&m))
        return r->request;
    if (auto* r = std::get_if<p::RegisterBuffer>(&m))
        return r->request;
    return 0;
}

class ServiceCameraSystemTest : public ::testing::Test {
  protected:
    // The process id keeps test processes that run at the same time from taking each other's
    // socket.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("mistvane-scs-" + std::to_string(getpid()) + ".sock"))
                           .string();
};

TEST_F(ServiceCameraSystemTest, NoServiceMeansUnavailable) {
    ServiceCameraSystem system(path);
    // Set to 9 so that the zero below proves the failed call wrote to it.
    std::uint32_t size = 9;
    EXPECT_EQ(system.propertyDataSize(1, {cmio::kHardwareDevices}, size),
              cmio::Status::unavailable);
    EXPECT_EQ(size, 0u);
    Sink sink(system);
    EXPECT_FALSE(sink.find());
    EXPECT_FALSE(sink.hasReader());
    EXPECT_FALSE(sink.start());
}

TEST_F(ServiceCameraSystemTest, AnOutOfOrderReplyDropsTheConnectionAndTheNextCallReconnects) {
    ScriptedService service(path, [](int s, const p::Message& m, int connection) {
        const auto id = requestOf(m);
        // The first connection answers a request that was never asked.
        p::send(s, p::PropertySizeReply{connection == 1 ? id + 7 : id, p::Status::ok, 4});
    });
    ServiceCameraSystem system(path);
    std::uint32_t size = 0;
    // Connection 1 answers with id + 7, which matches no request, so this call fails and drops the
    // connection. The next call opens connection 2, where the number is right.
    EXPECT_NE(system.propertyDataSize(1, {cmio::kHardwareDevices}, size), cmio::Status::ok);
    EXPECT_FALSE(system.connectedToService());
    EXPECT_EQ(system.propertyDataSize(1, {cmio::kHardwareDevices}, size), cmio::Status::ok);
    EXPECT_EQ(size, 4u);
    // Two calls made two connections: the failed call did not retry by itself.
    EXPECT_EQ(service.connections.load(), 2);
}

TEST_F(ServiceCameraSystemTest, MalformedOrMissingRepliesAreFailuresNotHangs) {
    ScriptedService service(path, [](int s, const p::Message& m, int connection) {
        // The connection number picks the script, which works because each of the first two
        // failures drops the connection: call one meets junk, call two silence, call three a
        // proper reply.
        if (connection == 1) {
            const char junk[] = "junk";
            send(s, junk, sizeof junk, 0);
        } else if (connection == 2) {
            // says nothing at all
        } else {
            p::send(s, p::PropertySizeReply{requestOf(m), p::Status::unknownObject, 0});
        }
    });
    ServiceCameraSystem system(path);
    std::uint32_t size = 0;
    EXPECT_EQ(system.propertyDataSize(1, {cmio::kHardwareDevices}, size),
              cmio::Status::unavailable);
    EXPECT_EQ(system.propertyDataSize(1, {cmio::kHardwareDevices}, size),
              cmio::Status::unavailable);  // after the reply timeout
    // A status sent by the service reaches the caller unchanged, while unavailable above stood for
    // a broken or silent connection.
    EXPECT_EQ(system.propertyDataSize(1, {cmio::kHardwareDevices}, size),
              cmio::Status::unknownObject);
}

TEST_F(ServiceCameraSystemTest, QueueCountFollowsConsumedNoticesAndReleasesFreeBuffers) {
    std::atomic<std::uint64_t> lastSequence{0};
    ScriptedService service(path, [&](int s, const p::Message& m, int) {
        // The client asks for the queue's capacity as a property; the four bytes holding 2 are
        // what capacity() gives below.
        if (auto* d = std::get_if<p::PropertyData>(&m)) {
            const std::uint32_t two = 2;
            std::vector<std::uint8_t> bytes(4);
            std::memcpy(bytes.data(), &two, 4);
            p::send(s, p::PropertyDataReply{d->request, p::Status::ok, bytes});
        } else if (auto* e = std::get_if<p::Enqueue>(&m)) {
            lastSequence = e->sequence;
            // Taken and done with at once.
            p::send(s, p::Consumed{e->sequence});
            p::send(s, p::Released{e->sequence});
        } else {
            p::send(s, p::StatusReply{requestOf(m), p::Status::ok});
        }
    });
    ServiceCameraSystem system(path);
    auto queue = system.copyBufferQueue(4, {});
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->capacity(), 2u);
    ASSERT_EQ(system.startStream(2, 4), cmio::Status::ok);
    BufferPool pool;
    for (int i = 0; i < 12; ++i) {
        // Lives for one round only, so the test's own hold on the buffer ends before the next
        // acquire().
        Sample s;
        s.buffer = pool.acquire();
        ASSERT_TRUE(s.buffer) << "buffers were not given back, frame " << i;
        s.presentationNanoseconds = 1000 + i;
        ASSERT_EQ(queue->enqueue(s), cmio::Status::ok);
        // Sequence numbers start at 1, so frame 0 is awaited as 1 and frame 11 as 12. The wait
        // gives up after about 200 ms and leaves the verdict to the checks.
        for (int t = 0; t < 200 && lastSequence.load() != static_cast<std::uint64_t>(i + 1); ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The service stores lastSequence before it sends Consumed and Released, so the loop above
        // can end while both are still on their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(queue->count(), 0u);
    }
    EXPECT_EQ(pool.allocated(), 1);  // one buffer went round and round
}

// The painted area travels with each enqueue, cut to the picture; without one the service
// takes the whole picture as painted.
TEST_F(ServiceCameraSystemTest, EnqueuesCarryThePaintedAreaCutToThePicture) {
    std::mutex mutex;
    std::vector<std::optional<p::Area>> seen;
    ScriptedService service(path, [&](int s, const p::Message& m, int) {
        if (auto* d = std::get_if<p::PropertyData>(&m)) {
            const std::uint32_t two = 2;
            std::vector<std::uint8_t> bytes(4);
            std::memcpy(bytes.data(), &two, 4);
            p::send(s, p::PropertyDataReply{d->request, p::Status::ok, bytes});
        } else if (auto* e = std::get_if<p::Enqueue>(&m)) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(e->painted);
            }
            p::send(s, p::Consumed{e->sequence});
            p::send(s, p::Released{e->sequence});
        } else {
            p::send(s, p::StatusReply{requestOf(m), p::Status::ok});
        }
    });
    struct Case {
        std::optional<PaintedArea> painted;
        std::optional<p::Area> sent;
    };
    // The picture is 1920 × 1080. For {1800, -20, 300, 100} the right edge 2100 is cut to 1920,
    // leaving 120 columns, and the rows from -20 to 80 leave 80. An empty Area is not the same as
    // nullopt: it says nothing was painted, while nullopt stands for the whole picture.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {PaintedArea{640, 120, 700, 960}, p::Area{640, 120, 700, 960}},
        {PaintedArea{0, 0, 1920, 1080}, p::Area{0, 0, 1920, 1080}},
        {PaintedArea{1800, -20, 300, 100}, p::Area{1800, 0, 120, 80}},
        {PaintedArea{-50, 1000, 100, 500}, p::Area{0, 1000, 50, 80}},
        {PaintedArea{2000, 10, 50, 50}, p::Area{}},  // wholly outside: nothing painted
        {PaintedArea{10, 10, 0, 50}, p::Area{}},
        {PaintedArea{10, 10, -5, 50}, p::Area{}},
    };
    ServiceCameraSystem system(path);
    auto queue = system.copyBufferQueue(4, {});
    ASSERT_TRUE(queue);
    ASSERT_EQ(system.startStream(2, 4), cmio::Status::ok);
    BufferPool pool;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Sample s;
        s.buffer = pool.acquire();
        ASSERT_TRUE(s.buffer);
        s.presentationNanoseconds = 1000 + static_cast<std::int64_t>(i);
        s.painted = cases[i].painted;
        ASSERT_EQ(queue->enqueue(s), cmio::Status::ok);
        const auto arrived = [&] {
            std::lock_guard lock(mutex);
            return seen.size() > i;
        };
        // Waits until the service has noted the frame and the client has counted it as consumed.
        // This keeps the queue of two from filling up and keeps seen in the order of the cases.
        for (int t = 0; t < 2000 && !(arrived() && queue->count() == 0); ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The service thread is still running here, so reading seen needs the lock too.
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i], cases[i].sent) << "case " << i;
    }
}

// The service announces its readers on its own: before a reply, and between requests (the
// owner reads them when the socket is readable). A service that goes leaves no readers.
TEST_F(ServiceCameraSystemTest, ReadersNoticesReachTheHandlerAroundReplies) {
    // Lets the test body send on the service's end without a request. It holds a descriptor only
    // after the first request has arrived.
    std::atomic<int> socketOfService{-1};
    ScriptedService service(path, [&](int s, const p::Message& m, int) {
        socketOfService = s;
        // Goes out ahead of the reply, so the client meets a notice while it waits for an answer
        // and has to pass it on and keep waiting.
        p::send(s, p::Readers{{"Chromium"}});
        p::send(s, p::PropertySizeReply{requestOf(m), p::Status::ok, 4});
    });
    ServiceCameraSystem system(path);
    std::vector<std::vector<std::string>> seen;
    system.setReadersHandler([&](const std::vector<std::string>& r) { seen.push_back(r); });
    // No descriptor yet: the connection is made by the first call, not by the constructor.
    EXPECT_EQ(system.noticeFd(), -1);
    std::uint32_t size = 0;
    ASSERT_EQ(system.propertyDataSize(1, {cmio::kHardwareDevices}, size), cmio::Status::ok);
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"Chromium"}}));
    ASSERT_GE(system.noticeFd(), 0);
    p::send(socketOfService, p::Readers{{"Chromium", "obs"}});
    pollfd pfd{system.noticeFd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    system.readNotices();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), (std::vector<std::string>{"Chromium", "obs"}));
    // Shutting down both directions makes the client's end readable with nothing left to read, so
    // poll wakes. readNotices() then reports an empty list of readers and gives up the connection.
    shutdown(socketOfService, SHUT_RDWR);
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    system.readNotices();
    EXPECT_TRUE(seen.back().empty());
    EXPECT_FALSE(system.connectedToService());
}

}  // namespace
}  // namespace mistvane
