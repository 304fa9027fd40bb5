/*
 * Exercises PhysicalCameras and JoinedCameraSystem through the property and buffer-queue calls
 * that a client would use. The helpers ids and uid turn raw property bytes into lists and strings,
 * so each test can go from the system object to a device, then to its streams, then to a queue.
 * The first test feeds in a scripted list of cameras, the second places physical cameras beside a
 * fake virtual part, and the third runs Capture over both so that frames travel from a picture
 * file to the virtual camera's sink.
 */
#include "app/pipeline/linux/PhysicalCameras.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CaptureFakes.h"
#include "app/pipeline/Capture.h"
#include "app/pipeline/JoinedCameraSystem.h"
#include "app/pipeline/linux/SampleCamera.h"

namespace mistvane {
namespace {

// Asks for the byte size first, then reads that many bytes as 4-byte values, so a 12-byte property
// gives three entries. An object or property that reports no size gives an empty list. The same
// helper also reads plain 32-bit flags, which come back as a one-element list.
std::vector<cmio::ObjectId> ids(CameraSystem& s, cmio::ObjectId object, std::uint32_t selector,
                                std::uint32_t scope = cmio::kScopeGlobal) {
    std::uint32_t size = 0;
    if (s.propertyDataSize(object, {selector, scope}, size) != cmio::Status::ok) {
        return {};
    }
    std::vector<cmio::ObjectId> v(size / 4);
    std::uint32_t written = 0;
    s.propertyData(object, {selector, scope}, std::as_writable_bytes(std::span(v)), written);
    // The list may have become shorter between the two calls, so the length follows what was
    // written, not what was announced.
    v.resize(written / 4);
    return v;
}

// Reads the device's id text into a 64-byte buffer, and gives an empty string when the property
// cannot be read.
std::string uid(CameraSystem& s, cmio::ObjectId device) {
    std::string text(64, '\0');
    std::uint32_t written = 0;
    if (s.propertyData(device, {cmio::kDeviceUID},
                       std::as_writable_bytes(std::span(text.data(), text.size())),
                       written) != cmio::Status::ok) {
        return {};
    }
    // Cuts off the unused zero bytes, which would otherwise make the comparison with a short
    // literal fail.
    text.resize(written);
    return text;
}

// Delivers no frames and only records whether it runs. The flag belongs to the test and must
// outlive the stream, which lets the test look at it after the stream is gone.
struct ScriptedStream final : RawStream {
    std::atomic<bool>* live;
    explicit ScriptedStream(std::atomic<bool>* l) : live(l) {}
    bool start(std::function<void()>) override { return *live = true; }
    void stop() override { *live = false; }
    bool running() const override { return *live; }
    std::optional<Sample> dequeue() override { return std::nullopt; }
};

TEST(PhysicalCameras, EachCameraIsADeviceWithOneInputStreamAndAStableId) {
    std::vector<std::string> present = {"cam-a", "cam-b"};
    std::atomic<bool> live{false};
    PhysicalCameras cameras([&] {
        std::vector<PhysicalCamera> list;
        for (const auto& u : present) {
            list.push_back({std::make_shared<fakes::Camera>(u, DeviceType::external),
                            [&] { return std::make_unique<ScriptedStream>(&live); }});
        }
        return list;
    });
    auto devices = ids(cameras, cmio::kSystemObject, cmio::kHardwareDevices);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(uid(cameras, devices[1]), "cam-b");
    auto streams = ids(cameras, devices[1], cmio::kDeviceStreams, cmio::kScopeInput);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(ids(cameras, devices[1], cmio::kDeviceStreams, cmio::kScopeOutput).empty());

    // Unplugging cam-a does not renumber cam-b; the list is read anew when discovery runs.
    present = {"cam-b"};
    // Reading the property alone still shows both cameras. It is devices() on the next line that
    // brings in the change, so these checks depend on their order.
    EXPECT_EQ(ids(cameras, cmio::kSystemObject, cmio::kHardwareDevices).size(), 2u);
    ASSERT_EQ(cameras.devices().size(), 1u);
    auto after = ids(cameras, cmio::kSystemObject, cmio::kHardwareDevices);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], devices[1]);
    std::uint32_t size = 0;
    EXPECT_EQ(cameras.propertyDataSize(devices[0], {cmio::kDeviceUID}, size),
              cmio::Status::unknownObject);

    // The stream id was read before cam-a went away and still opens cam-b's stream.
    auto queue = cameras.copyBufferQueue(streams[0], [] {});
    ASSERT_TRUE(queue);
    EXPECT_FALSE(cameras.copyBufferQueue(streams[0], [] {})) << "one reader at a time";
    EXPECT_EQ(cameras.startStream(after[0], streams[0]), cmio::Status::ok);
    EXPECT_TRUE(live);
    EXPECT_EQ(ids(cameras, after[0], cmio::kDeviceRunningSomewhere),
              std::vector<cmio::ObjectId>{1});
    // Nothing here asks for the stream to stop: giving up the queue is enough.
    queue.reset();
    EXPECT_FALSE(live) << "dropping the queue stops the stream";
}

TEST(JoinedCameraSystem, ListsBothPartsAndRoutesEachObjectToItsOwner) {
    fakes::Cameras virtualPart;
    // This camera is only listed and never opened, so it needs no stream factory.
    PhysicalCameras physical([] {
        return std::vector<PhysicalCamera>{
            {std::make_shared<fakes::Camera>("cam", DeviceType::external), nullptr}};
    });
    JoinedCameraSystem joined(physical, virtualPart);
    auto devices = ids(joined, cmio::kSystemObject, cmio::kHardwareDevices);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(uid(joined, devices[0]), "cam");
    // A name before :: is looked up only among namespaces and types, so the helper function ids
    // does not get in the way.
    EXPECT_EQ(uid(joined, devices[1]), ids::kDeviceUid);
    auto sinkStreams = ids(joined, devices[1], cmio::kDeviceStreams, cmio::kScopeOutput);
    ASSERT_EQ(sinkStreams.size(), 1u);
    auto queue = joined.copyBufferQueue(sinkStreams[0], [] {});
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->capacity(), 2u);
    EXPECT_EQ(joined.startStream(devices[1], sinkStreams[0]), cmio::Status::ok);
    EXPECT_TRUE(virtualPart.sinkStreaming);
}

// The whole raw path with the real code: the sample camera's stream in the object space,
// read by the frame driver and rendered into the virtual camera's queue.
TEST(SampleCameraThroughCapture, FramesReachTheVirtualCameraThroughTheRawInput) {
    fakes::Cameras virtualPart;
    PhysicalCameras physical([] {
        return std::vector<PhysicalCamera>{{std::make_shared<SampleCameraDevice>(), [] {
                                                return std::make_unique<SampleCamera>(
                                                    std::string(MISTVANE_ASSET_DIR) +
                                                    "/astronaut.png");
                                            }}};
    });
    JoinedCameraSystem joined(physical, virtualPart);
    auto segmenter = std::make_shared<fakes::Segmenter>();
    fakes::Log log;
    Capture capture(Capture::Platform{joined, [] { return nullptr; },
                                      [segmenter] {
                                          return std::make_unique<Renderer>(Renderer::Options{
                                              2, BufferPool::memfdAllocator(), segmenter});
                                      },
                                      [] { return HostClock::seconds(); }, log});
    std::string status;
    capture.setReport([&](const std::string& s, bool) { status = s; });
    auto camera = physical.devices().front();
    capture.update(Layout{}, camera, false, true, true);
    // The empty block waits its turn on the work queue, so what update put there has run before
    // status is read.
    capture.work().sync([] {});
    EXPECT_EQ(status, "仮想カメラ使用中");
    EXPECT_TRUE([&] {
        bool raw = false;
        capture.work().sync([&] { raw = capture.rawRunning(); });
        return raw;
    }());
    int taken = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The fake sink's queue has room for 2 buffers, so it has to be emptied again and again for
    // ten to get through. The deadline ends the loop if frames stop coming.
    while (taken < 10 && std::chrono::steady_clock::now() < until) {
        taken += virtualPart.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One drain can take more than one buffer, so the total may pass ten.
    EXPECT_GE(taken, 10);
    EXPECT_EQ(log.count("Camera input started"), 1);
    EXPECT_EQ(log.count("input size=1280x720"), 1);
    capture.work().sync([&] { capture.stop(); });
    EXPECT_EQ(virtualPart.sinkStreaming, false);
}

}  // namespace
}  // namespace mistvane
