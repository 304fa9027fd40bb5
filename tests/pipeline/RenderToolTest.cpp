/*
 * Runs the built mistvane-render program as a separate process and judges it by its exit code and
 * the PNG files it writes. Each test has its own temporary directory, passes paths in it on the
 * command line and reads the results back with PngImage.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/pipeline/PngImage.h"

namespace mistvane {
namespace {

const std::string kTool = std::string(MISTVANE_BINARY_DIR) + "/app/mistvane-render";
const std::string kPhoto = std::string(MISTVANE_ASSET_DIR) + "/astronaut.png";

// Returns the tool's exit code, or -1 if the shell did not exit normally. The arguments reach the
// shell unquoted, so paths must hold no spaces or shell characters.
int runTool(const std::string& arguments) {
    int status = std::system((kTool + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh directory that is deleted at the end of the test, also when an assertion returns early.
// mkdtemp writes the final name over the X's, hence the writable array.
struct Out {
    std::string dir;
    Out() {
        char pattern[] = "/tmp/mistvane-render-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Out() { std::system(("rm -rf " + dir).c_str()); }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// Pixels take 4 bytes each, with no gap between rows.
uint8_t at(const PngImage& p, int x, int y, int c) {
    return p.pixels[(size_t(y) * p.width + x) * 4 + c];
}

TEST(RenderTool, RendersEachMoodOnTheWhiteCanvas) {
    Out out;
    for (const char* mood : {"normal", "quiet"}) {
        ASSERT_EQ(runTool(kPhoto + " " + (out / "o.png") + " --mood " + mood + " --mask " +
                          (out / "m.png")),
                  0)
            << mood;
        std::string error;
        auto png = PngImage::read(out / "o.png", error);
        ASSERT_TRUE(png) << error;
        EXPECT_EQ(png->width, 1920);
        EXPECT_EQ(png->height, 1080);
        // Away from the person the canvas is white.
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(at(*png, 10, 10, c), 255) << mood;
        // Somewhere in the lower right, where every mood puts the person, it is not.
        int coloured = 0;
        // Looks at 35 rows of 50 points, 1750 in all, and needs more than 20 below 200 in channel
        // 0.
        for (int y = 800; y < 1080; y += 8)
            for (int x = 1500; x < 1900; x += 8)
                coloured += at(*png, x, y, 0) < 200;
        EXPECT_GT(coloured, 20) << mood;
        auto mask = PngImage::read(out / "m.png", error);
        ASSERT_TRUE(mask) << error;
        EXPECT_EQ(mask->width, 256);
        EXPECT_EQ(mask->height, 144);
    }
}

// --compare: the plain scale on the left, the pipeline's own output on the right; the two
// differ only along the person's outline.
TEST(RenderTool, CompareShowsPlainAndRefinedSideBySide) {
    Out out;
    ASSERT_EQ(runTool(kPhoto + " " + (out / "o.png")), 0);
    ASSERT_EQ(runTool(kPhoto + " " + (out / "c.png") + " --compare"), 0);
    std::string error;
    auto single = PngImage::read(out / "o.png", error);
    auto both = PngImage::read(out / "c.png", error);
    ASSERT_TRUE(single && both) << error;
    ASSERT_EQ(both->width, 2 * 1920);
    ASSERT_EQ(both->height, 1080);
    long differ = 0, person = 0;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) {
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(at(*both, 1920 + x, y, c), at(*single, x, y, c)) << x << "," << y;
            // Counts clear differences in the left half. With 500,000 person pixels, fewer than
            // 50,000 may differ.
            differ += std::abs(int(at(*both, x, y, 0)) - int(at(*single, x, y, 0))) > 16;
            person += at(*single, x, y, 0) < 250;
        }
    EXPECT_GT(differ, 0);
    EXPECT_LT(differ, person / 10);
}

// Exit code 1 stands for a file that cannot be used and 2 for a wrong command line.
TEST(RenderTool, LayoutFileAndUsageErrors) {
    Out out;
    {
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the tool reads it.
        std::ofstream(out / "layout.json")
            << R"({"size":1,"x":0.5,"y":0.5,"mirror":false,"camera":""})";
    }
    EXPECT_EQ(runTool(kPhoto + " " + (out / "o.png") + " --layout " + (out / "layout.json")), 0);
    { std::ofstream(out / "bad.json") << "not json"; }
    EXPECT_EQ(runTool(kPhoto + " " + (out / "o.png") + " --layout " + (out / "bad.json")), 1);
    EXPECT_EQ(runTool(kPhoto + " " + (out / "o.png") + " --mood nosuch"), 2);
    EXPECT_EQ(runTool(kPhoto), 2);
    // x.json was never written, yet the code is 2: the clash of options is reported rather than
    // the absent file.
    EXPECT_EQ(runTool(kPhoto + " " + (out / "o.png") + " --mood quiet --layout x.json"), 2);
    EXPECT_EQ(runTool((out / "missing.png") + " " + (out / "o.png")), 1);
}

}  // namespace
}  // namespace mistvane
