// mistvane-soak: the whole product for a long while, as a desktop runs it. The launcher
// (`mistvane --sample-camera`) on a private PipeWire beside a tray, the camera service, and the
// video process the launcher starts. The time is cut in three phases, motion 30, 1 and 0.1
// pictures a second: in each, one reader stays and another joins and leaves every cycle; at
// a phase's end both leave, the video process ends, the settings file gets the next motion
// (replaced as the app replaces it) and the next phase's first reader starts a video process
// that must render at the new rate. Every second the resident memory and descriptors of the
// three processes are sampled.
//
// A frame's age is what the two ends can see on the same clock (CLOCK_MONOTONIC): the service
// logs, per forwarded frame, how old the writer's stamp was when it forwarded it (--verbose),
// and the reader sees the service's stamp on the buffer against its arrival. The oldest of
// each, added, bounds the age at arrival of every frame since the writer stamped it.
//
// Prints JSON on standard output and a summary on standard error; exit status 1 when a check
// fails: memory not flat within 5 % after warm-up, a frame older than 200 ms, the video
// process not following the motion.
//
//   mistvane-soak [--minutes 10] [--cycle 20]
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/Layout.h"
#include "app/settings/SettingsStore.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using rig::Child;

constexpr double kFlatShare = 0.05;
constexpr double kMaxAgeMs = 200;
// Warm-up: what is made once is made in the first minute of the service and the launcher,
// and in the first half minute of each video process.
constexpr double kWarmUpSeconds = 60;
constexpr double kVideoWarmUpSeconds = 30;

struct Phase {
    double motion;  // pictures a second
    int step;       // its place in the settings' rate list
    double seconds = 0;
    pid_t video = 0;
    double renderedFps = 0;
    long renderedFrames = 0;
    bool follows = false;
};

struct Sample {
    double t = 0;  // seconds since the soak began
    long launcher = -1, service = -1, video = -1;
    int launcherFds = -1, serviceFds = -1, videoFds = -1;
    pid_t videoPid = 0;
};

struct Series {
    std::string name;
    long warm = 0;  // the highest of the first cycle after warm-up, KiB
    long low = 0, high = 0;
    int samples = 0;
    double growth = 0;  // (high - warm) / warm
    double drop = 0;    // (warm - low) / warm
    int fdsWarm = 0, fdsHigh = 0;
    // The mean of the first minute after warm-up against the mean of the last minute.
    double firstMean = 0, lastMean = 0, trend = 0;
    bool flat = false;
};

double seconds(std::int64_t ns) {
    return double(ns) / 1e9;
}

// Memory follows the readers (each brings frame buffers of its own) and the frames in flight,
// so single samples swing. Two measures: the envelope (after warm-up, the highest later sample
// against the highest of the first cycle, one with and without the visiting reader) and the
// trend (the mean of the last minute against the mean of the first minute after warm-up).
// "Flat" is the trend within 5 %: a leak moves the mean, a swing only the extremes.
Series summarise(const std::string& name,
                 const std::vector<std::pair<double, std::pair<long, int>>>& values,
                 double warmUntil, double cycle) {
    Series s;
    s.name = name;
    bool any = false;
    bool later = false;
    for (const auto& [t, v] : values) {
        if (t < warmUntil || v.first <= 0) {
            continue;
        }
        if (!any) {
            s.low = s.high = v.first;
            s.fdsWarm = v.second;
            any = true;
        }
        if (t < warmUntil + cycle) {
            s.warm = std::max(s.warm, v.first);
        } else {
            later = true;
        }
        s.low = std::min(s.low, v.first);
        s.high = std::max(s.high, v.first);
        s.fdsHigh = std::max(s.fdsHigh, v.second);
        ++s.samples;
    }
    if (!any || !later || s.warm <= 0) {
        s.samples = later ? s.samples : 0;  // too short a life to tell
        return s;
    }
    s.growth = double(s.high - s.warm) / double(s.warm);
    s.drop = double(s.warm - s.low) / double(s.warm);
    double end = 0;
    for (const auto& [t, v] : values) {
        if (v.first > 0) {
            end = std::max(end, t);
        }
    }
    double firstSum = 0, lastSum = 0;
    int firstN = 0, lastN = 0;
    for (const auto& [t, v] : values) {
        if (v.first <= 0 || t < warmUntil) {
            continue;
        }
        if (t < warmUntil + 60) {
            firstSum += double(v.first);
            ++firstN;
        }
        if (t > end - 60) {
            lastSum += double(v.first);
            ++lastN;
        }
    }
    if (firstN > 0 && lastN > 0) {
        s.firstMean = firstSum / firstN;
        s.lastMean = lastSum / lastN;
        s.trend = (s.lastMean - s.firstMean) / s.firstMean;
    }
    s.flat = s.trend <= kFlatShare;
    return s;
}

// The video process's statistics lines ("fps=… frames=…") in a piece of its log.
std::pair<long, double> rendered(const std::string& text) {
    long frames = 0;
    double secs = 0;
    std::istringstream in(text);
    bool firstLine = true;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("fps=");
        double fps = 0;
        long f = 0;
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "fps=%lf frames=%ld", &fps, &f) != 2 || fps <= 0) {
            continue;
        }
        // The first line of a video process covers its start-up as well.
        if (firstLine) {
            firstLine = false;
            continue;
        }
        frames += f;
        secs += double(f) / fps;
    }
    return {frames, secs};
}

std::string uptimeLine() {
    std::string load = rig::readFile("/proc/loadavg");
    return load.substr(0, load.find('\n'));
}

std::string fileFrom(const std::string& path, std::size_t offset) {
    const std::string text = rig::readFile(path);
    return offset < text.size() ? text.substr(offset) : std::string();
}

int run(double minutes, double cycle) {
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string app = bin + "/app/mistvane";
    const std::string readerProgram = bin + "/tests/system/mistvane-test-reader";
    rig::PipeWire pipewire;
    std::string error;
    if (!pipewire.start(error)) {
        std::fprintf(stderr, "mistvane-soak: %s\n", error.c_str());
        return 1;
    }
    const std::string dir = pipewire.runtimeDir();
    const std::string config = dir + "/config";
    std::filesystem::create_directories(config);
    rig::TrayDesktop desktop;
    if (!desktop.start(dir, error)) {
        std::fprintf(stderr, "mistvane-soak: %s\n", error.c_str());
        return 1;
    }
    FileSettingsStore store(config + "/mistvane");
    store.writeBool("opened", true);  // no first-run window
    auto env = pipewire.env();
    env["XDG_CONFIG_HOME"] = config;
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["DBUS_SESSION_BUS_ADDRESS"] = desktop.busAddress();

    // The service logs each forwarded frame's age; the launcher finds it running and keeps it.
    const std::string serviceLog = dir + "/service.log";
    auto service = Child::spawn({bin + "/extension/mistvane-camera", "--writer", app, "--verbose"},
                                env, serviceLog);
    if (!service || !rig::waitForFile(dir + "/mistvane/camera.sock", 5000)) {
        std::fprintf(stderr, "mistvane-soak: the camera service did not start:\n%s\n",
                     rig::readFile(serviceLog).c_str());
        return 1;
    }
    const std::string launcherLog = dir + "/launcher.log";
    const std::string loadAtStart = uptimeLine();
    const std::int64_t t0 = rig::monotonicNs();
    auto since = [&] { return seconds(rig::monotonicNs() - t0); };
    auto launcher = Child::spawn({app, "--sample-camera"}, env, launcherLog);
    if (!launcher) {
        std::fprintf(stderr, "mistvane-soak: cannot start the launcher\n");
        return 1;
    }

    std::vector<Phase> phases{{30, 6}, {1, 3}, {0.1, 0}};
    const double phaseSeconds = minutes * 60 / double(phases.size());
    std::vector<Sample> samples;
    std::vector<std::string> readerLogs;
    int joins = 0;
    std::string failure;
    double nextSample = 0;
    auto sample = [&] {
        if (since() < nextSample) {
            return;
        }
        nextSample += 1;
        Sample s;
        s.t = since();
        s.launcher = rig::residentKiB(launcher->pid());
        s.launcherFds = rig::descriptorCount(launcher->pid());
        s.service = rig::residentKiB(service->pid());
        s.serviceFds = rig::descriptorCount(service->pid());
        s.videoPid = rig::childOf(launcher->pid(), "--video");
        if (s.videoPid) {
            s.video = rig::residentKiB(s.videoPid);
            s.videoFds = rig::descriptorCount(s.videoPid);
        }
        samples.push_back(s);
    };
    // Sleeps in small steps, sampling on time.
    auto pass = [&](double until) {
        while (since() < until) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    auto openReader = [&](double secs) {
        const std::string log = dir + "/reader-" + std::to_string(readerLogs.size()) + ".log";
        readerLogs.push_back(log);
        ++joins;
        return Child::spawn({readerProgram, "--seconds", std::to_string(secs)}, env, log);
    };

    for (auto& phase : phases) {
        const double begin = since();
        // Only between video processes: a running one keeps the layout it read at its start.
        Layout layout;
        layout.setMotion(phase.step);
        if (layout.fps() != phase.motion || !store.write("layout", layout.toJson())) {
            failure = "cannot set the motion " + std::to_string(phase.motion);
            break;
        }
        const std::size_t logAt = rig::readFile(launcherLog).size();
        auto stays = openReader(phaseSeconds + 60);
        const bool started = rig::waitFor(
            [&] {
                sample();
                phase.video = rig::childOf(launcher->pid(), "--video");
                return phase.video != 0;
            },
            30000);
        if (!started) {
            failure = "no video process for motion " + std::to_string(phase.motion);
            break;
        }
        // Another reader joins for half of each cycle.
        const double end = begin + phaseSeconds;
        for (double c = since(); c + cycle <= end + 0.5; c += cycle) {
            auto visitor = openReader(cycle / 2);
            pass(c + cycle);
            visitor->stop();
        }
        pass(end);
        stays->stop();
        // Without readers the video process ends (after about three seconds).
        const bool ended = rig::waitFor(
            [&] {
                sample();
                return rig::childOf(launcher->pid(), "--video") == 0;
            },
            20000);
        phase.seconds = since() - begin;
        const auto [frames, secs] = rendered(fileFrom(launcherLog, logAt));
        phase.renderedFrames = frames;
        phase.renderedFps = secs > 0 ? double(frames) / secs : 0;
        phase.follows = std::fabs(phase.renderedFps - phase.motion) <= 0.2 * phase.motion;
        if (!ended) {
            failure = "the video process did not end after its readers left";
            break;
        }
    }
    const double total = since();
    const std::string loadAtEnd = uptimeLine();
    launcher->stop();
    service->stop();

    // Ages.
    std::vector<double> delivery;
    double longestGapMs = 0;
    long white = 0, composed = 0;
    for (const auto& log : readerLogs) {
        std::int64_t previous = 0;
        for (const auto& f : rig::readerFrames(rig::readFile(log))) {
            if (f.forwarded > 0) {
                delivery.push_back(double(f.arrival - f.forwarded) / 1e6);
            }
            white += f.kind == "white";
            composed += f.kind == "other";
            if (previous) {
                longestGapMs = std::max(longestGapMs, double(f.arrival - previous) / 1e6);
            }
            previous = f.arrival;
        }
    }
    std::sort(delivery.begin(), delivery.end());
    const double deliveryMax = delivery.empty() ? 0 : delivery.back();
    const double deliveryP99 =
        delivery.empty() ? 0 : delivery[std::size_t(double(delivery.size() - 1) * 0.99)];
    const long late =
        std::count_if(delivery.begin(), delivery.end(), [](double ms) { return ms >= kMaxAgeMs; });
    double forwardMax = 0;
    long forwarded = 0;
    long serviceBytes = 0, serviceLines = 0;
    {
        std::istringstream in(rig::readFile(serviceLog));
        for (std::string line; std::getline(in, line);) {
            if (const auto at = line.find("frame forwarded age="); at != std::string::npos) {
                forwardMax = std::max(forwardMax, std::atof(line.c_str() + at + 20));
                ++forwarded;
            }
            // Per-frame details are there only for this measure; the shipped service writes
            // the other lines.
            if (line.find("] debug: ") == std::string::npos) {
                serviceBytes += long(line.size()) + 1;
                ++serviceLines;
            }
        }
    }
    long launcherLines = 0;
    const std::string launcherText = rig::readFile(launcherLog);
    for (char c : launcherText) {
        launcherLines += c == '\n';
    }

    // Memory.
    auto seriesOf = [&](auto value, auto fds, pid_t only = 0) {
        std::vector<std::pair<double, std::pair<long, int>>> out;
        for (const auto& s : samples) {
            if (only && s.videoPid != only) {
                continue;
            }
            out.push_back({s.t, {value(s), fds(s)}});
        }
        return out;
    };
    std::vector<Series> memory;
    memory.push_back(summarise("launcher",
                               seriesOf([](const Sample& s) { return s.launcher; },
                                        [](const Sample& s) { return s.launcherFds; }),
                               kWarmUpSeconds, cycle));
    memory.push_back(summarise("service",
                               seriesOf([](const Sample& s) { return s.service; },
                                        [](const Sample& s) { return s.serviceFds; }),
                               kWarmUpSeconds, cycle));
    for (const auto& phase : phases) {
        if (!phase.video) {
            continue;
        }
        double born = -1;
        for (const auto& s : samples) {
            if (s.videoPid == phase.video) {
                born = s.t;
                break;
            }
        }
        memory.push_back(
            summarise("video (motion " + std::to_string(phase.motion).substr(0, 4) + ")",
                      seriesOf([](const Sample& s) { return s.video; },
                               [](const Sample& s) { return s.videoFds; }, phase.video),
                      born + kVideoWarmUpSeconds, cycle));
    }

    const double perHour = total > 0 ? 3600 / total : 0;
    bool ok = failure.empty();
    std::printf("{\n  \"seconds\": %.1f, \"cycle_s\": %.1f, \"reader_joins\": %d,\n", total, cycle,
                joins);
    std::printf("  \"load_at_start\": \"%s\", \"load_at_end\": \"%s\",\n", loadAtStart.c_str(),
                loadAtEnd.c_str());
    std::printf("  \"phases\": [\n");
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const auto& p = phases[i];
        ok = ok && p.follows;
        std::printf(
            "    {\"motion\": %g, \"seconds\": %.1f, \"video_pid\": %d, \"rendered_frames\": "
            "%ld, \"rendered_fps\": %.3f, \"follows\": %s}%s\n",
            p.motion, p.seconds, int(p.video), p.renderedFrames, p.renderedFps,
            p.follows ? "true" : "false", i + 1 < phases.size() ? "," : "");
    }
    std::printf("  ],\n  \"memory\": [\n");
    for (std::size_t i = 0; i < memory.size(); ++i) {
        const auto& m = memory[i];
        ok = ok && m.flat && m.samples > 0;
        std::printf(
            "    {\"process\": \"%s\", \"samples\": %d, \"warm_kib\": %ld, \"low_kib\": %ld, "
            "\"high_kib\": %ld, \"growth_pct\": %.2f, \"drop_pct\": %.2f, \"fds_warm\": %d, "
            "\"fds_high\": %d, \"first_minute_mean_kib\": %.0f, \"last_minute_mean_kib\": %.0f, "
            "\"trend_pct\": %.2f, \"flat\": %s}%s\n",
            m.name.c_str(), m.samples, m.warm, m.low, m.high, 100 * m.growth, 100 * m.drop,
            m.fdsWarm, m.fdsHigh, m.firstMean, m.lastMean, 100 * m.trend, m.flat ? "true" : "false",
            i + 1 < memory.size() ? "," : "");
    }
    const double bound = forwardMax + deliveryMax;
    ok = ok && late == 0 && bound < kMaxAgeMs && !delivery.empty() && forwarded > 0;
    std::printf(
        "  ],\n  \"frames\": {\"delivered\": %zu, \"composed\": %ld, \"white\": %ld, "
        "\"forwarded\": %ld, \"delivery_age_max_ms\": %.2f, \"delivery_age_p99_ms\": %.2f, "
        "\"delivered_at_200ms_or_older\": %ld, \"forward_age_max_ms\": %.2f, "
        "\"age_bound_ms\": %.2f, \"longest_gap_ms\": %.1f},\n",
        delivery.size(), composed, white, forwarded, deliveryMax, deliveryP99, late, forwardMax,
        bound, longestGapMs);
    std::printf(
        "  \"logs\": {\"launcher_and_video_bytes_per_hour\": %.0f, "
        "\"launcher_and_video_lines_per_hour\": %.0f, \"service_bytes_per_hour\": %.0f, "
        "\"service_lines_per_hour\": %.0f},\n",
        double(launcherText.size()) * perHour, double(launcherLines) * perHour,
        double(serviceBytes) * perHour, double(serviceLines) * perHour);
    std::printf("  \"failure\": \"%s\", \"ok\": %s\n}\n", failure.c_str(), ok ? "true" : "false");

    std::fprintf(stderr, "mistvane-soak: %.0f s, %d reader joins, load %s -> %s\n", total, joins,
                 loadAtStart.c_str(), loadAtEnd.c_str());
    for (const auto& p : phases) {
        std::fprintf(stderr, "  motion %-4g rendered %.3f/s (%ld frames)%s\n", p.motion,
                     p.renderedFps, p.renderedFrames, p.follows ? "" : "  NOT FOLLOWED");
    }
    for (const auto& m : memory) {
        std::fprintf(stderr,
                     "  %-20s mean %7.0f -> %7.0f KiB (%+.2f %%); envelope %7ld -> %7ld KiB "
                     "(%+.2f %%)%s\n",
                     m.name.c_str(), m.firstMean, m.lastMean, 100 * m.trend, m.warm, m.high,
                     100 * m.growth, m.flat ? "" : "  NOT FLAT");
    }
    std::fprintf(stderr,
                 "  age: forwarded at most %.1f ms old, delivered within %.1f ms (p99 %.1f): "
                 "bound %.1f ms%s\n",
                 forwardMax, deliveryMax, deliveryP99, bound, bound < kMaxAgeMs ? "" : "  TOO OLD");
    if (!failure.empty()) {
        std::fprintf(stderr, "  failure: %s\n", failure.c_str());
    }
    {
        // Every sample, for a closer look: seconds, then resident KiB and descriptors of each.
        FILE* csv = std::fopen((dir + "/samples.csv").c_str(), "w");
        if (csv != nullptr) {
            std::fprintf(csv,
                         "t,launcher_kib,launcher_fds,service_kib,service_fds,video_pid,"
                         "video_kib,video_fds\n");
            for (const auto& x : samples) {
                std::fprintf(csv, "%.2f,%ld,%d,%ld,%d,%d,%ld,%d\n", x.t, x.launcher, x.launcherFds,
                             x.service, x.serviceFds, int(x.videoPid), x.video, x.videoFds);
            }
            std::fclose(csv);
        }
    }
    // MISTVANE_SOAK_LOGS=DIR keeps the logs and the samples (the runtime folder goes at exit).
    if (const char* keep = std::getenv("MISTVANE_SOAK_LOGS")) {
        std::error_code ec;
        std::filesystem::create_directories(keep, ec);
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.path().extension() == ".log" || e.path().extension() == ".csv") {
                std::filesystem::copy_file(e.path(),
                                           std::filesystem::path(keep) / e.path().filename(),
                                           std::filesystem::copy_options::overwrite_existing, ec);
            }
        }
    }
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace mistvane

int main(int argc, char** argv) {
    double minutes = 10;
    double cycle = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) {
            minutes = std::atof(argv[++i]);
        } else if (a == "--cycle" && i + 1 < argc) {
            cycle = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: mistvane-soak [--minutes 10] [--cycle 20]\n");
            return 2;
        }
    }
    if (minutes <= 0 || cycle < 2) {
        std::fprintf(stderr, "mistvane-soak: --minutes must be positive and --cycle at least 2\n");
        return 2;
    }
    return mistvane::run(minutes, cycle);
}
