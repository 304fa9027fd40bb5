// Reads raw 1920x1080 frames captured from the Mistvane camera and says what they show:
//   v4l2-framecheck FILE yuyv|i420
// prints "frames=N white=W picture=P distinct=D": white frames (the keep-alive picture),
// frames showing something else, and how many different pictures among those (the test pattern
// moves).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {
constexpr int kW = 1920;
constexpr int kH = 1080;

bool near(int value, int target) { return std::abs(value - target) <= 3; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "yuyv") != 0 && std::strcmp(argv[2], "i420") != 0)) {
        std::fprintf(stderr, "usage: %s FILE yuyv|i420\n", argv[0]);
        return 2;
    }
    const bool yuyv = std::strcmp(argv[2], "yuyv") == 0;
    const std::size_t frameSize = yuyv ? std::size_t{kW} * kH * 2 : std::size_t{kW} * kH * 3 / 2;
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> frame(frameSize);
    int frames = 0, white = 0, picture = 0;
    std::set<std::uint64_t> pictures;
    while (std::fread(frame.data(), 1, frameSize, file) == frameSize) {
        ++frames;
        // Luma and chroma on a coarse grid of the whole frame.
        bool allWhite = true;
        std::uint64_t hash = 1469598103934665603ull;
        for (int y = 4; y < kH; y += 67) {
            for (int x = 4; x < kW; x += 61) {
                int luma, cb, cr;
                if (yuyv) {
                    const std::uint8_t* p = &frame[(std::size_t{static_cast<unsigned>(y)} * kW +
                                                    static_cast<unsigned>(x & ~1)) * 2];
                    luma = p[0];
                    cb = p[1];
                    cr = p[3];
                } else {
                    const std::size_t plane = std::size_t{kW} * kH;
                    const std::size_t c = static_cast<std::size_t>(y / 2) * (kW / 2) + x / 2;
                    luma = frame[static_cast<std::size_t>(y) * kW + x];
                    cb = frame[plane + c];
                    cr = frame[plane + plane / 4 + c];
                }
                allWhite = allWhite && near(luma, 235) && near(cb, 128) && near(cr, 128);
                hash = (hash ^ static_cast<std::uint64_t>(luma / 8)) * 1099511628211ull;
            }
        }
        if (allWhite) {
            ++white;
        } else {
            ++picture;
            pictures.insert(hash);
        }
    }
    std::fclose(file);
    std::printf("frames=%d white=%d picture=%d distinct=%zu\n", frames, white, picture,
                pictures.size());
    return 0;
}
