// mistvane-test-writer: feeds the virtual camera like the video process does, with a moving
// test pattern, so the camera service can be exercised without the video process.
//
//   mistvane-test-writer [--frames N] [--pause-after N --pause-for SECONDS] [--seconds S]
//                        [--painted X,Y,W,H]
//
// With --painted the pattern fills only that area (even numbers), white outside it, and each
// frame says so, as the app's frames do.
// Each 1/30 s it sends one frame while connected; every 100 ms it asks hasReader() and
// connects (start) when there is demand, as the app does. It prints one line per event on
// standard output, each with the CLOCK_MONOTONIC time in nanoseconds:
//   reader <0|1> <ns>      hasReader() changed
//   connected <ns>         start() succeeded      refused <ns>   start() failed
//   sent <counter> <ns>    (only with --verbose)
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/pipeline/Sink.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "common/BufferPool.h"
#include "common/HostClock.h"
#include "common/Sample.h"
#include "tests/system/TestPattern.h"

using namespace mistvane;

namespace {
volatile sig_atomic_t stopping = 0;
void onSignal(int) {
    stopping = 1;
}

std::int64_t now() {
    return HostClock::nanoseconds();
}
}  // namespace

int main(int argc, char** argv) {
    long frames = -1;
    long pauseAfter = -1;
    double pauseFor = 0;
    double seconds = -1;
    bool verbose = false;
    testpattern::Canvas canvas;
    bool painted = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--frames") {
            frames = std::atol(value());
        } else if (a == "--pause-after") {
            pauseAfter = std::atol(value());
        } else if (a == "--pause-for") {
            pauseFor = std::atof(value());
        } else if (a == "--seconds") {
            seconds = std::atof(value());
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--painted" &&
                   std::sscanf(value(), "%d,%d,%d,%d", &canvas.x, &canvas.y, &canvas.width,
                               &canvas.height) == 4 &&
                   canvas.x >= 0 && canvas.y >= 0 && canvas.width >= 80 && canvas.height >= 2 &&
                   canvas.x + canvas.width <= testpattern::kWidth &&
                   canvas.y + canvas.height <= testpattern::kHeight) {
            painted = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--frames N] [--pause-after N --pause-for S] "
                         "[--seconds S] [--verbose] [--painted X,Y,W,H]\n",
                         argv[0]);
            return 2;
        }
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    ServiceCameraSystem system;
    Sink sink(system);
    BufferPool pool;
    const std::int64_t started = now();
    std::int64_t next = started;
    std::int64_t nextCheck = started;
    std::int64_t pausedUntil = 0;
    bool reader = false;
    std::uint64_t counter = 0;
    long sent = 0;
    while (!stopping) {
        const std::int64_t t = now();
        if (seconds >= 0 && t - started >= static_cast<std::int64_t>(seconds * 1e9)) {
            break;
        }
        if (t >= nextCheck) {
            nextCheck = t + 100'000'000;
            const bool r = sink.hasReader();
            if (r != reader) {
                reader = r;
                std::printf("reader %d %lld\n", r ? 1 : 0, static_cast<long long>(now()));
            }
            if (r && !sink.connected()) {
                if (sink.start()) {
                    std::printf("connected %lld\n", static_cast<long long>(now()));
                } else {
                    std::printf("refused %lld\n", static_cast<long long>(now()));
                }
            }
        }
        if (sink.connected() && t >= pausedUntil && (frames < 0 || sent < frames)) {
            if (auto buffer = pool.acquire()) {
                // Stamped when the picture is finished, as the app stamps its output.
                testpattern::draw(buffer->data(0), buffer->stride(0), counter, 0, canvas);
                Sample sample;
                sample.presentationNanoseconds = now();
                testpattern::stamp(buffer->data(0), sample.presentationNanoseconds,
                                   buffer->stride(0), canvas);
                if (painted) {
                    sample.painted = PaintedArea{canvas.x, canvas.y, canvas.width, canvas.height};
                }
                sample.buffer = std::move(buffer);
                if (sink.send(sample)) {
                    if (verbose) {
                        std::printf("sent %llu %lld\n", static_cast<unsigned long long>(counter),
                                    static_cast<long long>(sample.presentationNanoseconds));
                    }
                    ++sent;
                    ++counter;
                    if (sent == pauseAfter) {
                        std::printf("pause %lld\n", static_cast<long long>(now()));
                        pausedUntil = now() + static_cast<std::int64_t>(pauseFor * 1e9);
                    }
                }
            }
        }
        next += 33'333'333;
        if (next < now()) {
            next = now();
        }
        timespec ts{static_cast<time_t>(next / 1'000'000'000),
                    static_cast<long>(next % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    sink.stop();
    std::printf("done %ld %lld\n", sent, static_cast<long long>(now()));
    return 0;
}
