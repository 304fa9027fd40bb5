/*
 * Builds a throwaway sysfs and /dev tree in a temporary directory and checks which cameras
 * discovery finds there, how it classes them and what identifiers it gives them. A test first lays
 * out the hardware: usb() writes the attributes of a port, node() adds a video node and returns
 * the fake driver's entry for it, and link() adds udev-style symlinks. A V4l2Discovery is then run
 * over those directories and the same fake kernel, so the tree and the kernel's entries have to
 * describe the same nodes.
 */
#include "app/pipeline/linux/V4l2Discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FakeV4l2CaptureKernel.h"

namespace fs = std::filesystem;

namespace mistvane {
namespace {

// A sysfs and /dev tree of its own, with nodes the fake driver answers for.
struct DiscoveryTest : ::testing::Test {
    fs::path root;
    FakeV4l2CaptureKernel kernel;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/mistvane-discovery-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "sys/class/video4linux");
        fs::create_directories(root / "dev/v4l/by-id");
        fs::create_directories(root / "dev/v4l/by-path");
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& file, const std::string& text) {
        // An ofstream does not create directories, so this lets usb() and node() run in either
        // order.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }

    // Adds videoN whose device sits at `devicePath` below sys/devices.
    FakeV4l2CaptureKernel::Node& node(const std::string& name, const std::string& devicePath,
                                      int index = 0) {
        fs::path device = root / "sys/devices" / devicePath;
        // An existing directory is accepted here, so two nodes can share one device, as video0 and
        // video1 do.
        fs::create_directories(device);
        fs::path cls = root / "sys/class/video4linux" / name;
        fs::create_directories(cls);
        // Following this link gives the device's place in the tree. For 1-1:1.0 the parent
        // directory is 1-1, where usb() puts "removable".
        fs::create_symlink(device, cls / "device");
        write(cls / "name", "sysfs " + name);
        write(cls / "index", std::to_string(index));
        write(root / "dev" / name, "");
        return kernel.nodes[(root / "dev" / name).string()];
    }

    void usb(const std::string& port, const std::string& removable) {
        fs::path dev = root / "sys/devices/pci0000:00/0000:00:14.0/usb1" / port;
        write(dev / "idVendor", "046d");
        write(dev / "removable", removable);
    }

    void link(const std::string& folder, const std::string& name, const std::string& target) {
        // The target is relative to the link's own folder: from dev/v4l/by-id, "../../video0"
        // leads to dev/video0.
        fs::create_symlink("../../" + target, root / "dev/v4l" / folder / name);
    }

    std::vector<V4l2CameraFacts> scan() {
        V4l2Discovery discovery(
            kernel, {(root / "sys/class/video4linux").string(), (root / "dev").string()});
        return discovery.scan();
    }
};

// Eight nodes go in and four come out: the metadata node, both loopbacks and the output-only node
// are left out.
TEST_F(DiscoveryTest, TellsBuiltInFromExternalAndSkipsWhatIsNoCamera) {
    usb("1-1", "removable");
    usb("1-2", "fixed");
    usb("1-3", "unknown");
    node("video0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0").card = "Logi";
    auto& meta = node("video1", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", 1);
    meta.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    node("video2", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0").card = "Lid";
    node("video3", "platform/vivid.0").card = "vivid";
    node("video10", "virtual/video4linux/video10").driver = "v4l2 loopback";
    // This loopback sits under platform just like vivid, which is kept, so the path alone cannot
    // tell them apart; the driver name has to.
    auto& loopback = node("video11", "platform/v4l2loopback.0");
    loopback.driver = "v4l2 loopback";
    node("video12", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0").card = "Odd";
    auto& output = node("video13", "platform/m2m.0");
    output.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;

    auto found = scan();
    ASSERT_EQ(found.size(), 4u);
    struct Want {
        const char* name;
        DeviceType type;
        std::uint32_t transport;
    };
    // Type and transport are separate answers: "Lid" is built in yet on USB because its port says
    // "fixed", while "unknown" counts as external. The order is by node number, with video12 after
    // video3.
    const Want want[] = {{"Logi", DeviceType::external, kTransportUSB},
                         {"Lid", DeviceType::builtInWideAngleCamera, kTransportUSB},
                         {"vivid", DeviceType::builtInWideAngleCamera, kTransportBuiltIn},
                         {"Odd", DeviceType::external, kTransportUSB}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(found[i].name, want[i].name);
        EXPECT_EQ(found[i].type, want[i].type) << want[i].name;
        EXPECT_EQ(found[i].transport, want[i].transport) << want[i].name;
    }
    EXPECT_FALSE(found[0].rates.empty());
    EXPECT_EQ(found[0].rates[0].maxFrameRate, 30);
}

TEST_F(DiscoveryTest, IdentifiersComeFromStableLinksNeverFromTheNodeNumber) {
    usb("1-1", "removable");
    node("video0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0");
    node("video4", "platform/vivid.0");
    node("video7", "platform/vivid.1");
    // video0 has a link in both folders, and the by-id name is the one expected to win.
    link("by-id", "usb-Logitech_C920_ABC123-video-index0", "video0");
    link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-video-index0", "video0");
    link("by-path", "platform-vivid.0-video-index0", "video4");

    auto found = scan();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].uniqueID, "usb-Logitech_C920_ABC123-video-index0");
    EXPECT_EQ(found[0].path,
              (root / "dev/v4l/by-id/usb-Logitech_C920_ABC123-video-index0").string());
    EXPECT_EQ(found[1].uniqueID, "platform-vivid.0-video-index0");
    // Without udev links: the bus position, which survives a renumbering.
    EXPECT_EQ(found[2].uniqueID, "platform-vivid.1-video-index0");
    for (const auto& f : found) {
        EXPECT_EQ(f.uniqueID.find("/dev/video"), std::string::npos);
    }
}

// The two nodes differ only in number and sysfs index, and a single camera is expected from them.
TEST_F(DiscoveryTest, ADeniedCameraIsListedAndUnauthorised) {
    usb("1-1", "removable");
    node("video0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0").denied = true;
    node("video1", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", 1).denied = true;
    V4l2Discovery discovery(kernel,
                            {(root / "sys/class/video4linux").string(), (root / "dev").string()});
    auto devices = discovery.devices();
    ASSERT_EQ(devices.size(), 1u);
    // The name is the one node() wrote to sysfs, so a denied camera can still be shown to the
    // user.
    EXPECT_EQ(devices[0]->localizedName(), "sysfs video0");
    EXPECT_FALSE(devices[0]->authorized());
}

}  // namespace
}  // namespace mistvane
