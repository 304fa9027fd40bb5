/*
 * Tests Sink against a camera system held in memory and a clock the test sets by hand.
 * FakeCameraSystem answers property queries from a map and counts what is asked of it, so a test
 * can check both Sink's result and the calls behind it. The fixture lists devices 5 and 9, of
 * which 9 carries Sink's identifier and has output stream 12. Time passes only when a test changes
 * now, so no test has to sleep.
 */
#include "app/pipeline/Sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "common/Sample.h"

namespace mistvane {
namespace {

// An object space held in memory: properties as raw bytes, one queue per stream.
class FakeCameraSystem : public CameraSystem {
  public:
    // Scope is part of the key, so one selector can have a value in one scope and be unknown in
    // another: device 9 has its streams under the output scope alone.
    struct Key {
        cmio::ObjectId object;
        std::uint32_t selector;
        std::uint32_t scope;
        bool operator<(const Key& o) const {
            return std::tie(object, selector, scope) < std::tie(o.object, o.selector, o.scope);
        }
    };
    std::map<Key, std::vector<std::byte>> properties;
    // Raised by each enqueue and lowered by nothing in the fake, so with a capacity of 2 the queue
    // is full after two sends.
    std::size_t queueCount = 0;
    std::size_t queueCapacity = 2;
    // Counts calls to the camera system, failed lookups included, but not those made on a queue.
    int calls = 0;
    int starts = 0;
    int stops = 0;
    int enqueues = 0;
    // Follows the constructor and destructor of Queue, so 0 proves that Sink has let its queue go.
    int queuesAlive = 0;
    cmio::Status startStatus = cmio::Status::ok;

    void set(cmio::ObjectId object, std::uint32_t selector, std::uint32_t scope, const void* data,
             std::size_t size) {
        const auto* b = static_cast<const std::byte*>(data);
        properties[{object, selector, scope}] = std::vector<std::byte>(b, b + size);
    }
    // Each id is stored as four bytes in the machine's own order, so {5, 9} becomes eight bytes.
    void setIds(cmio::ObjectId object, std::uint32_t selector, std::uint32_t scope,
                std::vector<std::uint32_t> values) {
        set(object, selector, scope, values.data(), values.size() * 4);
    }
    void setText(cmio::ObjectId object, std::uint32_t selector, std::string text) {
        set(object, selector, cmio::kScopeGlobal, text.data(), text.size());
    }

    cmio::Status propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress a,
                                  std::uint32_t& size) override {
        ++calls;
        auto it = properties.find({object, a.selector, a.scope});
        if (it == properties.end()) {
            return cmio::Status::unknownProperty;
        }
        size = static_cast<std::uint32_t>(it->second.size());
        return cmio::Status::ok;
    }
    cmio::Status propertyData(cmio::ObjectId object, cmio::PropertyAddress a,
                              std::span<std::byte> out, std::uint32_t& written) override {
        ++calls;
        auto it = properties.find({object, a.selector, a.scope});
        if (it == properties.end()) {
            return cmio::Status::unknownProperty;
        }
        // Copies no more than the caller has room for and reports how much that was.
        written = static_cast<std::uint32_t>(std::min(out.size(), it->second.size()));
        std::memcpy(out.data(), it->second.data(), written);
        return cmio::Status::ok;
    }

    class Queue : public BufferQueue {
      public:
        explicit Queue(FakeCameraSystem& s) : s_(s) { ++s_.queuesAlive; }
        ~Queue() override { --s_.queuesAlive; }
        std::size_t count() override { return s_.queueCount; }
        std::size_t capacity() override { return s_.queueCapacity; }
        cmio::Status enqueue(const Sample&) override {
            ++s_.enqueues;
            ++s_.queueCount;
            return cmio::Status::ok;
        }
        std::optional<Sample> dequeue() override { return std::nullopt; }

      private:
        FakeCameraSystem& s_;
    };
    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId, QueueAltered) override {
        ++calls;
        return std::make_unique<Queue>(*this);
    }
    cmio::Status startStream(cmio::ObjectId, cmio::ObjectId) override {
        ++calls;
        ++starts;
        return startStatus;
    }
    cmio::Status stopStream(cmio::ObjectId, cmio::ObjectId) override {
        ++calls;
        ++stops;
        return cmio::Status::ok;
    }
};

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        system.setIds(cmio::kSystemObject, cmio::kHardwareDevices, cmio::kScopeGlobal, {5, 9});
        system.setText(5, cmio::kDeviceUID, "0000-PHYSICAL");
        // Lower case here, while Sink::uid is upper case, so find() succeeds only by ignoring
        // case.
        system.setText(9, cmio::kDeviceUID, "e74a2d6a-b3df-4191-b45e-3ae9b5368cf8");
        system.setIds(9, cmio::kDeviceStreams, cmio::kScopeOutput, {12});
        system.setIds(9, cmio::kDeviceRunningSomewhere, cmio::kScopeGlobal, {0});
    }
    // Declared before sink so that it is destroyed after it: a queue still held by the sink writes
    // to queuesAlive when it goes.
    FakeCameraSystem system;
    double now = 100;
    Sink sink{system, [this] { return now; }};
    Sample sample;
};

TEST(SinkStatic, WriterWindowIsStrictlyUnderOnePointTwoFiveSeconds) {
    EXPECT_TRUE(Sink::writerActive(10, 10));
    EXPECT_TRUE(Sink::writerActive(10, 11.2));
    // 11.25 - 10 is exactly 1.25 in floating point, so this checks the limit itself, which is
    // already outside the window.
    EXPECT_FALSE(Sink::writerActive(10, 11.25));
    EXPECT_FALSE(Sink::writerActive(10, 9.9));  // the clock went backwards
    EXPECT_EQ(Sink::uid, "E74A2D6A-B3DF-4191-B45E-3AE9B5368CF8");
    EXPECT_EQ(Sink::waiting, "Mistvane カメラの準備待ち");
}

TEST_F(SinkTest, IdsReadsWholeValuesOnly) {
    // One whole id and half of another. The answer has to be empty, not {1}.
    const std::uint8_t six[6] = {1, 0, 0, 0, 2, 0};
    system.set(3, cmio::kDeviceStreams, cmio::kScopeGlobal, six, sizeof six);
    EXPECT_TRUE(sink.ids(3, cmio::kDeviceStreams).empty());
    system.set(3, cmio::kDeviceStreams, cmio::kScopeGlobal, six, 0);
    EXPECT_TRUE(sink.ids(3, cmio::kDeviceStreams).empty());
    EXPECT_TRUE(sink.ids(77, cmio::kDeviceStreams).empty());  // unknown object
    EXPECT_EQ(sink.ids(cmio::kSystemObject, cmio::kHardwareDevices),
              (std::vector<std::uint32_t>{5, 9}));
}

TEST_F(SinkTest, FindIgnoresLetterCaseAndSkipsUnreadableDevices) {
    system.setIds(cmio::kSystemObject, cmio::kHardwareDevices, cmio::kScopeGlobal, {4, 5, 9});
    EXPECT_EQ(sink.find(), 9u);  // device 4 has no identifier and is skipped
    EXPECT_EQ(sink.find("0000-physical"), 5u);
    EXPECT_FALSE(sink.find("nothing"));
    EXPECT_FALSE(sink.running(9));
    system.setIds(9, cmio::kDeviceRunningSomewhere, cmio::kScopeGlobal, {1});
    EXPECT_TRUE(sink.running(9));
    EXPECT_TRUE(sink.hasReader());  // not connected: the device flag decides
}

TEST_F(SinkTest, NotInstalled) {
    // Takes away the device list itself, so every later step fails for want of a device.
    system.properties.clear();
    EXPECT_FALSE(sink.find());
    EXPECT_FALSE(sink.hasReader());
    EXPECT_FALSE(sink.start());
    EXPECT_FALSE(sink.send(sample));
}

TEST_F(SinkTest, StartConnectsOnceAndSendChecksTheQueueFirst) {
    ASSERT_TRUE(sink.start());
    EXPECT_TRUE(sink.connected());
    EXPECT_EQ(sink.device(), 9u);
    EXPECT_EQ(sink.stream(), 12u);
    // Connecting counts as a send, so the window runs from the start even before the first frame.
    EXPECT_EQ(sink.lastSent(), 100);
    const int calls = system.calls;
    EXPECT_TRUE(sink.start());
    EXPECT_EQ(system.calls, calls);  // already connected: nothing asked

    now = 100.5;
    EXPECT_TRUE(sink.send(sample));
    EXPECT_EQ(sink.lastSent(), 100.5);
    now = 100.6;
    EXPECT_TRUE(sink.send(sample));
    now = 100.7;
    EXPECT_FALSE(sink.send(sample));  // two queued: full
    EXPECT_EQ(system.enqueues, 2);
    EXPECT_EQ(sink.lastSent(), 100.6);
}

TEST_F(SinkTest, ReaderGoneAfterTheWindowStopsButKeepsIdentity) {
    ASSERT_TRUE(sink.start());
    now = 101;
    // While connected the window decides, not the device's running flag, which is 0 here: 101 -
    // 100 is 1 s, under 1.25.
    EXPECT_TRUE(sink.hasReader());
    EXPECT_TRUE(sink.send(sample));
    now = 103;  // 2 s since the last successful send
    // The question itself disconnects: finding the window over, hasReader() stops the stream and
    // releases the queue, as the next checks show.
    EXPECT_FALSE(sink.hasReader());
    EXPECT_FALSE(sink.connected());
    EXPECT_EQ(system.stops, 1);
    EXPECT_EQ(system.queuesAlive, 0);
    EXPECT_EQ(sink.device(), 9u);
    EXPECT_EQ(sink.stream(), 12u);
    EXPECT_EQ(sink.lastSent(), 101);
    sink.stop();  // not connected: nothing happens
    EXPECT_EQ(system.stops, 1);
}

TEST_F(SinkTest, StartFailures) {
    system.startStatus = cmio::Status::refused;
    EXPECT_FALSE(sink.start());
    EXPECT_EQ(system.queuesAlive, 0);  // the queue is released again
    EXPECT_FALSE(sink.connected());
    EXPECT_EQ(sink.device(), 0u);
    system.startStatus = cmio::Status::ok;
    system.properties.erase({9, cmio::kDeviceStreams, cmio::kScopeOutput});
    EXPECT_FALSE(sink.start());
    // Still 1 from the refused attempt: without an output stream, start() gives up before it asks
    // for a stream to be started.
    EXPECT_EQ(system.starts, 1);
}

}  // namespace
}  // namespace mistvane
