// The preview window of the real video process (`mistvane --video --preview --sample-camera`)
// on a private X server, seen as a user sees it: a picture of the screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/channel/ChildProcess.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using Clock = std::chrono::steady_clock;

// Pixels of clear colour: none on a blank white window or a black root.
int colouredPixels(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const int r = qRed(line[x]), g = qGreen(line[x]), b = qBlue(line[x]);
            n += std::max({r, g, b}) - std::min({r, g, b}) > 60 ? 1 : 0;
        }
    }
    return n;
}

// A private X server with the given screen ("WxH") and, for this process and the children it
// starts, an environment of its own: that display, no camera service, settings in `dir`.
void startPrivateDisplay(const char* screen, std::string& dir, std::unique_ptr<rig::Child>& xvfb) {
    char templ[] = "/tmp/mistvane-window-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    int display = 0;
    xvfb = rig::startXvfb(std::string(screen) + "x24", dir + "/xvfb.log", display);
    ASSERT_TRUE(xvfb) << rig::readFile(dir + "/xvfb.log");
    std::filesystem::create_directories(dir + "/runtime");
    std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
}

TEST(WindowSystem, ThePreviewWindowShowsTheMoodsOnScreen) {
    std::string dir;
    std::unique_ptr<rig::Child> xvfb;
    ASSERT_NO_FATAL_FAILURE(startPrivateDisplay("1024x768", dir, xvfb));

    std::atomic<bool> exited{false};
    auto child = channel::ChildProcess::spawn(
        std::string(MISTVANE_BINARY_DIR) + "/app/mistvane",
        {"--video", "--preview", "--sample-camera"}, 1,
        {[](channel::ChildId, std::string) {}, [&](channel::ChildId, int) { exited = true; }});
    ASSERT_TRUE(child);

    static int argc = 1;
    static char name[] = "test-system-window";
    static char* argv[] = {name, nullptr};
    // Ends before the display does: Qt closes its X connection only while the server is there.
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);

    // The moods' figures are drawn in colour; a window without its content is plain white.
    QImage shot;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && !exited) {
        shot = screen->grabWindow(0).toImage();
        if (colouredPixels(shot) >= 2000) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string picture = dir + "/screen.png";
    shot.save(QString::fromStdString(picture));
    EXPECT_FALSE(exited) << "the video process ended";
    EXPECT_GE(colouredPixels(shot), 2000) << "no coloured picture on the screen: " << picture;

    child->closeCommands();
    EXPECT_TRUE(rig::waitFor([&] { return exited.load(); }, 10000))
        << "still running with its input closed";
    child.reset();
    app.reset();
    EXPECT_EQ(xvfb->stop(), 0);
    if (!HasFailure()) {
        std::filesystem::remove_all(dir);
    }
}

// Output of a command run through the shell, or empty when it failed.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        if (::pclose(pipe) != 0) {
            out.clear();
        }
    }
    return out;
}

// The on-screen rectangle of the shown top-level window titled exactly `title`.
std::optional<QRect> windowOnScreen(const std::string& title) {
    const std::string ids = commandOutput("timeout 5 xdotool search --onlyvisible --name '^" +
                                          title + "$' 2>/dev/null");
    std::istringstream in(ids);
    std::string id;
    if (!(in >> id)) {
        return std::nullopt;
    }
    const std::string info = commandOutput("timeout 5 xdotool getwindowgeometry " + id);
    std::smatch m;
    if (!std::regex_search(info, m,
                           std::regex(R"(Position: (-?\d+),(-?\d+)[^]*Geometry: (\d+)x(\d+))"))) {
        return std::nullopt;
    }
    return QRect(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
}

// The first opening of the details panel, in Japanese, on a 1920 × 1080 screen with the window
// centred: there is no room below the Details button, so the panel must open above it and lie
// wholly on the screen (it was once placed at the size of an empty window and ran off the
// bottom).
TEST(WindowSystem, TheFirstDetailsPanelInJapaneseLiesOnTheScreen) {
    if (commandOutput("command -v xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed (scripts/install-deps)";
    }
    std::string dir;
    std::unique_ptr<rig::Child> xvfb;
    ASSERT_NO_FATAL_FAILURE(startPrivateDisplay("1920x1080", dir, xvfb));
    ::setenv("LANGUAGE", "ja", 1);

    std::atomic<bool> exited{false};
    std::atomic<bool> previewing{false};
    auto child =
        channel::ChildProcess::spawn(std::string(MISTVANE_BINARY_DIR) + "/app/mistvane",
                                     {"--video", "--preview", "--sample-camera"}, 1,
                                     {[&](channel::ChildId, std::string line) {
                                          if (line.find("プレビュー中") != std::string::npos) {
                                              previewing = true;
                                          }
                                      },
                                      [&](channel::ChildId, int) { exited = true; }});
    ::unsetenv("LANGUAGE");
    ASSERT_TRUE(child);

    // The window has the keyboard focus once it is shown; keys reach it through XTEST.
    std::optional<QRect> window;
    ASSERT_TRUE(
        rig::waitFor([&] { return (window = windowOnScreen("Mistvane")).has_value(); }, 20000))
        << "no window";
    const QRect screen(0, 0, 1920, 1080);
    EXPECT_TRUE(screen.contains(*window));
    auto keys = [](const char* keys) {
        return !commandOutput(std::string("timeout 5 xdotool key --clearmodifiers ") + keys +
                              " && echo ok")
                    .empty();
    };
    // "今の設定で始める", the chooser's one control: the live preview starts.
    ASSERT_TRUE(keys("Tab space"));
    ASSERT_TRUE(rig::waitFor([&] { return previewing.load(); }, 10000)) << "no preview";
    // The focus went on to the control bar's first control; Details is the next one.
    ASSERT_TRUE(keys("Tab space"));
    // The rectangle is the one the successful look found: a second look could fall in a moment
    // when the panel is not mapped and fail for nothing.
    std::optional<QRect> panel;
    ASSERT_TRUE(rig::waitFor([&] { return (panel = windowOnScreen("詳細")).has_value(); }, 5000))
        << "the details panel did not open";
    EXPECT_TRUE(screen.contains(*panel)) << "panel at " << panel->x() << ", " << panel->y()
                                         << " size " << panel->width() << " x " << panel->height();
    EXPECT_GT(panel->height(), 300) << "placed before its content was there";
    // Above the Details button, which lies in the window's bottom row, and centred on it.
    EXPECT_LT(panel->y() + panel->height(), window->y() + window->height() - 30);

    child->closeCommands();
    EXPECT_TRUE(rig::waitFor([&] { return exited.load(); }, 10000));
    child.reset();
    EXPECT_EQ(xvfb->stop(), 0);
    if (!HasFailure()) {
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace mistvane
