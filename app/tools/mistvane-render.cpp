// mistvane-render IN.png OUT.png [--mood NAME | --layout FILE.json] [--mask MASK.png] [--compare]
//
// Runs the pipeline's segmentation, mask acceptance and compositing on one picture and writes
// the 1920 × 1080 output, to preview a look without a camera. With --compare the output is
// two such pictures side by side: the mask scaled plainly (left) and along the picture's
// edges as the pipeline does (right).

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/pipeline/PngImage.h"
#include "app/pipeline/Renderer.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "app/settings/Layout.h"
#include "app/settings/Mood.h"
#include "common/Version.h"

namespace mistvane {
namespace {

constexpr const char* kUsage =
    "usage: mistvane-render IN.png OUT.png [--mood NAME | --layout FILE.json] [--mask MASK.png]\n"
    "                      [--compare]\n"
    "  NAME is normal, small, cool or quiet (or a mood's stored name)\n"
    "  --compare writes the plain (left) and the edge-following (right) mask scale side by side\n";

// A command-line tool says everything on standard error.
class ErrorLog : public Log {
  public:
    ErrorLog() : Log("video") {}
    void write(Priority, std::string_view text) override {
        // A string_view need not end in a zero byte, so the length is passed as the precision.
        std::fprintf(stderr, "mistvane-render: %.*s\n", int(text.size()), text.data());
    }
};

// Keeps the last mask the network made, accepted or not, for --mask.
class Recording : public Segmenter {
  public:
    explicit Recording(std::unique_ptr<Segmenter> inner) : inner_(std::move(inner)) {}
    PixelBufferPtr segment(const PixelBuffer& frame) override {
        // Each call replaces the previous mask, and a null result is kept as well; run() tests for
        // that before writing the mask file.
        last = inner_->segment(frame);
        return last;
    }
    PixelBufferPtr last;

  private:
    std::unique_ptr<Segmenter> inner_;
};

// Tries the plain English names first, then the stored names. Both comparisons are exact, so
// "Cool" is unknown.
std::optional<Mood> moodNamed(const std::string& name) {
    constexpr std::pair<const char*, Mood> names[] = {{"normal", Mood::normal},
                                                      {"small", Mood::small},
                                                      {"cool", Mood::cool},
                                                      {"quiet", Mood::quiet}};
    for (auto [n, m] : names)
        if (name == n)
            return m;
    return moodFromRaw(name);
}

// Returns the exit code so that callers can report and leave in one statement: 2 for a wrong
// command line, 1 for a failure during the work.
int fail(const std::string& message, int code = 1) {
    std::fprintf(stderr, "mistvane-render: %s\n", message.c_str());
    return code;
}

// Turns a BGRA buffer into three-channel RGB without its alpha, and takes the first plane of
// another format as one grey byte per pixel. This serves both the finished picture and the mask.
PngImage planeToPng(const PixelBuffer& b) {
    PngImage png{b.width(), b.height(), b.format() == PixelFormat::BGRA ? 3 : 1, {}};
    png.pixels.resize(size_t(png.width) * png.height * png.channels);
    if (b.format() == PixelFormat::BGRA) {
        // libyuv names formats by their little-endian word: ARGB lies in memory as B, G, R, A, and
        // RAW as R, G, B, the order the three-channel picture uses.
        libyuv::ARGBToRAW(b.data(0), int(b.stride(0)), png.pixels.data(), png.width * 3, png.width,
                          png.height);
    } else {
        // Rows are copied singly because the buffer's stride may exceed its width, while the PNG
        // pixels are packed without gaps.
        for (int y = 0; y < b.height(); ++y)
            std::memcpy(&png.pixels[size_t(y) * png.width], b.data(0) + size_t(y) * b.stride(0),
                        size_t(png.width));
    }
    return png;
}

// Works in stages: parse the arguments, settle the layout, load the picture, render it once or
// twice, then write the files. Mistakes on the command line are reported before any file is
// opened, and each failure ends the run with its own exit code.
int run(int argc, char** argv) {
    std::string in, out, maskPath, moodName, layoutPath;
    bool compare = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and advances i, so the loop does not see it again; false
        // when there is none. The argument is taken as it stands, even if it begins with a dash.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--mood") {
            ok = value(moodName);
        } else if (a == "--layout") {
            ok = value(layoutPath);
        } else if (a == "--mask") {
            ok = value(maskPath);
        } else if (a == "--compare") {
            compare = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("mistvane-render %s\n", kVersion);
            // Reached only by options not recognised above, so a picture whose name starts with a
            // dash has to be given as "./-name.png".
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            ok = false;
        } else if (in.empty()) {
            in = a;
        } else if (out.empty()) {
            out = a;
        } else {
            ok = false;
        }
        if (!ok)
            return fail(std::string("unexpected argument ") + a + "\n" + kUsage, 2);
    }
    if (in.empty() || out.empty() || (!moodName.empty() && !layoutPath.empty()))
        return fail(
            std::string("expected IN.png OUT.png and at most one of --mood, --layout\n") + kUsage,
            2);

    // Without --mood or --layout the defaults of Layout are rendered. A mood is applied on top of
    // them, while a record from a file replaces them altogether.
    Layout layout;
    if (!moodName.empty()) {
        auto mood = moodNamed(moodName);
        if (!mood)
            return fail("unknown mood " + moodName + " (normal, small, cool, quiet)", 2);
        layout.apply(*mood);
    } else if (!layoutPath.empty()) {
        std::ifstream file(layoutPath);
        std::stringstream text;
        text << file.rdbuf();
        // A failed open leaves the stream in a failed state, which this test after the copy picks
        // up.
        if (!file)
            return fail("cannot read " + layoutPath);
        auto read = Layout::fromJson(text.str());
        if (!read)
            return fail(layoutPath + " is not a layout record");
        layout = *read;
    }

    std::string error;
    auto png = PngImage::read(in, error);
    if (!png)
        return fail(error);
    auto picture = PixelBuffer::create(PixelFormat::BGRA, png->width, png->height);
    if (!picture)
        return fail(in + ": picture size not supported");
    // By the same naming, ABGR means the bytes R, G, B, A. The source stride of four times the
    // width relies on the loaded picture having four channels and no padding.
    libyuv::ABGRToARGB(png->pixels.data(), png->width * 4, picture->data(0),
                       int(picture->stride(0)), png->width, png->height);

    // Declared before the network that receives it, so it is destroyed after it.
    ErrorLog log;
    auto network = XnnpackSegmenter::createInstalled(1, log);
    if (!network)
        return 1;
    // Shared ownership lets both renderers use one network and keeps the recorded mask readable
    // after they are gone.
    auto recording = std::make_shared<Recording>(std::move(network));
    // The pipeline's own renderer (refining) and, for --compare, one with the plain scale.
    auto renderWith = [&](bool refine) -> std::optional<PngImage> {
        Renderer::Options options;
        options.segmenter = recording;
        options.refineMask = refine;
        Renderer renderer(std::move(options));
        // The mask is made before composing, which takes it as input, and before the subject is
        // read for the report below.
        PixelBufferPtr mask = renderer.mask(*picture);
        // Only the refining pass reports the person, so --compare does not print the line twice.
        if (refine) {
            if (renderer.subject) {
                const Rect& s = *renderer.subject;
                std::printf("person: x %.4f y %.4f width %.4f height %.4f\n", s.x, s.y, s.width,
                            s.height);
            } else {
                std::printf("no person found: the picture is plain white\n");
            }
        }
        auto sample = renderer.frame(renderer.compose(picture, mask, layout));
        if (!sample)
            return std::nullopt;
        return planeToPng(*sample->buffer);
    };
    auto output = renderWith(true);
    if (!output)
        return fail("cannot render the output picture");
    if (compare) {
        auto plain = renderWith(false);
        if (!plain)
            return fail("cannot render the output picture");
        // Two pictures of 1920 × 1080 make one of 3840 × 1080. Only the height of the refined one
        // is used, so both must be equally high.
        PngImage both{plain->width + output->width, output->height, 3, {}};
        both.pixels.resize(size_t(both.width) * both.height * 3);
        for (int y = 0; y < both.height; ++y) {
            uint8_t* row = &both.pixels[size_t(y) * both.width * 3];
            std::memcpy(row, &plain->pixels[size_t(y) * plain->width * 3],
                        size_t(plain->width) * 3);
            // The right half starts after the plain row: 1920 pixels of 3 bytes are an offset of
            // 5760.
            std::memcpy(row + size_t(plain->width) * 3,
                        &output->pixels[size_t(y) * output->width * 3], size_t(output->width) * 3);
        }
        // Putting the pair in place of the single picture lets both modes share the write below.
        output = std::move(both);
    }
    if (!output->write(out, error))
        return fail(error);
    // The mask comes after the picture, so a failure here still leaves a finished OUT.png behind,
    // although the exit code is 1.
    if (!maskPath.empty()) {
        if (!recording->last)
            return fail("segmentation produced no mask");
        if (!planeToPng(*recording->last).write(maskPath, error))
            return fail(error);
    }
    return 0;
}

}  // namespace
}  // namespace mistvane

int main(int argc, char** argv) {
    return mistvane::run(argc, argv);
}
