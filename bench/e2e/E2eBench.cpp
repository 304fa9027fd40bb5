// The product as it ships, end to end: the launcher (`mistvane --sample-camera`), the camera
// service it finds, the video process it starts, and a GStreamer pipewiresrc reader on a
// private PipeWire. Each case pins our processes to its cores (the reader and the PipeWire
// daemons run on others), opens the camera, measures from /proc and from the reader's arrival
// times for a while after the first composed frame, then opens it twice more from cold for
// the time to the first composed frame. Prints JSON on standard output and a table on
// standard error.
//
//   mistvane-bench-e2e [--seconds 20] [--opens 3] [--cores 0,1] [--other-cores 2,3]
//                      [--format BGRx] [--case NAME]...
// (--format: the layout the reader asks for: BGRx as GStreamer pipelines, I420 as Chromium,
// BGRA as Firefox.)
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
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

// motionStep goes straight to Layout::setMotion. A case with cores = 1 gets the first of the
// measuring cores, and busy counts spinning processes pinned to the same cores as the product, so
// they compete with it.
struct Case {
    std::string name;
    int motionStep;  // 6 = 30 fps, 4 = 5, 3 = 1, 0 = 0.1
    int cores;       // how many of the measuring cores our processes get
    int busy;        // busy processes sharing those cores
};

// These names are what --case matches and what both reports print. The largest cores value here is
// 2, which is why main insists on two measuring cores; a case that wants more needs that check
// raised with it.
const std::vector<Case> kCases = {
    {"motion30-2cores", 6, 2, 0},  {"motion5-2cores", 4, 2, 0}, {"motion1-2cores", 3, 2, 0},
    {"motion0.1-2cores", 0, 2, 0}, {"motion30-1core", 6, 1, 0}, {"motion30-2cores-2busy", 6, 2, 2},
};

// "2,3" gives {2, 3}. Empty parts are skipped, so a trailing comma does not add a core 0, which is
// what atoi returns for an empty string.
std::vector<int> parseCores(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty()) {
            out.push_back(std::atoi(part.c_str()));
        }
    }
    return out;
}

// The inverse of parseCores: {0, 1} gives "0,1". Both reports show the cores in this form.
std::string coreList(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) {
        s += (s.empty() ? "" : ",") + std::to_string(c);
    }
    return s;
}

// Children inherit the spawning thread's mask.
void pinSelf(const std::vector<int>& cores) {
    // The mask is built from nothing, so this replaces the earlier pinning and does not add to it.
    // Pid 0 means the calling thread. runCase relies on this to switch between the measured and
    // the other cores just before it starts a process, since the mask in force at that moment is
    // the one the child keeps.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) {
        CPU_SET(c, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

struct ProcStat {
    pid_t ppid = 0;
    double cpuSeconds = 0;  // user + system, threads that ended included
};

// Gives nothing when the process has gone or the line is too short, so callers can probe pids that
// may end at any moment.
std::optional<ProcStat> procStat(pid_t pid) {
    const std::string text = rig::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so fields can be
    // counted only from the last ')'. Skipping two characters passes the bracket and the space
    // after it, which makes f[0] the state and f[1] the parent.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; in >> w;) {
        f.push_back(w);
    }
    if (f.size() < 13) {
        return std::nullopt;
    }
    // After the name: state, ppid, ..., utime (12th), stime (13th).
    ProcStat s;
    s.ppid = std::atoi(f[1].c_str());
    // The kernel counts in clock ticks. At 100 ticks per second, a utime of 150 and a stime of 50
    // give 2.0 seconds.
    const double tick = double(sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
    return s;
}

// The total since the process started, so callers take the difference of two readings. A process
// that cannot be read counts as 0.
double cpuSeconds(pid_t pid) {
    auto s = procStat(pid);
    return s ? s->cpuSeconds : 0;
}

// VmRSS and VmHWM in MiB.
std::pair<double, double> memory(pid_t pid) {
    // The kernel writes these lines in kB, hence the division by 1024: "VmRSS: 51200 kB" gives 50.
    // The 6 skips the label, and atof skips the blanks after it. A value whose line is absent
    // stays 0.
    std::istringstream in(rig::readFile("/proc/" + std::to_string(pid) + "/status"));
    double rss = 0, hwm = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = std::atof(line.c_str() + 6) / 1024;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            hwm = std::atof(line.c_str() + 6) / 1024;
        }
    }
    return {rss, hwm};
}

// The launcher's child, the video process.
pid_t childOf(pid_t parent) {
    std::error_code ec;
    // Walks the numeric folders of /proc and returns the first process whose parent matches, or 0
    // when there is none. It looks at direct children only and does not check which program they
    // run, so it depends on the launcher having no other child while a case runs.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        const pid_t pid = std::atoi(name.c_str());
        if (auto s = procStat(pid); s && s->ppid == parent) {
            return pid;
        }
    }
    return 0;
}

// Busy time of the given cores and of the whole machine, from /proc/stat.
struct CoreTimes {
    std::map<int, std::pair<double, double>> cores;  // busy, total (ticks)
    std::pair<double, double> all;
};
CoreTimes coreTimes() {
    CoreTimes t;
    std::istringstream in(rig::readFile("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
        // The cpu lines stand together at the top of /proc/stat, so the first other line ends the
        // reading.
        if (line.rfind("cpu", 0) != 0) {
            break;
        }
        std::istringstream w(line);
        std::string name;
        w >> name;
        // The eight columns are user, nice, system, idle, iowait, irq, softirq and steal. The
        // guest columns that follow are left out because the kernel already counts that time in
        // user and nice, and adding them would count it twice.
        double v[8] = {};
        for (double& x : v) {
            w >> x;
        }
        double total = 0;
        for (double x : v) {
            total += x;
        }
        // Waiting for I/O counts as idle. For "cpu0 100 0 50 800 50 0 0 0" the total is 1000 and
        // idle is 850, so busy is 150.
        const double idle = v[3] + v[4];
        // The line named just "cpu" sums the whole machine. The others carry the core number after
        // the three letters, which becomes the map key.
        if (name == "cpu") {
            t.all = {total - idle, total};
        } else {
            t.cores[std::atoi(name.c_str() + 3)] = {total - idle, total};
        }
    }
    return t;
}
// From {150, 1000} to {350, 1400} the core was busy for 200 of 400 ticks, which gives 0.5. Two
// readings within the same tick have no time between them and give 0 instead of a division by
// zero.
double busyShare(const std::pair<double, double>& a, const std::pair<double, double>& b) {
    const double total = b.second - a.second;
    return total > 0 ? (b.first - a.first) / total : 0;
}

// The video process's statistics lines ("fps=… frames=… sent=… masks=…") in a log range.
struct Statistics {
    double seconds = 0;
    long frames = 0, sent = 0, masks = 0;
};
Statistics statistics(const std::string& text) {
    Statistics s;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("fps=");
        double fps = 0;
        long f = 0, n = 0, m = 0;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "fps=%lf frames=%ld sent=%ld masks=%ld", &fps, &f, &n,
                        &m) == 4 &&
            fps > 0) {
            // A line gives a rate and a count, and their quotient is the time it covers. 150
            // frames at 30 fps and 50 frames at 10 fps are 5 s each, so together they make 200
            // frames in 10 s, or 20 fps. The fps > 0 test above protects this division.
            s.seconds += double(f) / fps;
            s.frames += f;
            s.sent += n;
            s.masks += m;
        }
    }
    return s;
}

// The video process's start-up lines ("start: …") in a log range, joined.
std::string startupLine(const std::string& text) {
    std::string found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find("] start: "); at != std::string::npos) {
            // The 9 is the length of "] start: ", so the text kept begins after it. Several
            // matching lines are joined with "; " to fit one JSON string.
            found += (found.empty() ? "" : "; ") + line.substr(at + 9);
        }
    }
    return found;
}

std::string fileFrom(const std::string& path, std::size_t offset) {
    // An offset at the end of the file means nothing was written since it was taken and gives an
    // empty string; substr would throw for an offset beyond the end.
    const std::string all = rig::readFile(path);
    return offset < all.size() ? all.substr(offset) : std::string();
}

// First frame of the given kind at or after `from`, as the reader's log shows it.
std::optional<std::int64_t> firstArrival(const std::string& log, const std::string& kind) {
    // Takes the first match in the order the reader's log gives. An empty kind matches whatever
    // frame comes first, which is how the time to the first frame of either sort is found.
    for (const auto& f : rig::readerFrames(log)) {
        if (kind.empty() || f.kind == kind) {
            return f.arrival;
        }
    }
    return std::nullopt;
}

// Takes a copy, so sorting leaves the caller's order of opens alone. With an even count it
// averages the middle two: {10, 20, 30, 40} gives 25. An empty list gives NAN, which number()
// prints as null.
double median(std::vector<double> v) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string number(double v, int digits = 4) {
    // JSON has no way to write NaN or infinity, so a time that was not measured becomes null.
    if (!std::isfinite(v)) {
        return "null";
    }
    char b[64];
    // digits counts significant digits, not decimals: with 4, 12.3456 prints as 12.35 and
    // 0.0123456 as 0.01235.
    std::snprintf(b, sizeof b, "%.*g", digits, v);
    return b;
}

// Times in milliseconds from just before the reader was started, so they include the reader's own
// start-up. NAN means the event was not seen.
struct Open {
    double toFirstComposedMs = NAN;
    double toFirstFrameMs = NAN;
    double toVideoProcessMs = NAN;
    std::string startup;
};

// The cpu fields are CPU seconds per second of the window: 1.0 is one core fully used, and a
// process with two cores can reach 2.0. The rss and hwm fields are MiB, and window is in seconds.
// ok stays false until a case has run to its end, so a failed case can still carry the figures
// taken before it failed.
struct Result {
    Case c;
    std::string cores;
    bool ok = false;
    std::string error;
    double window = 0;
    double cpuLauncher = 0, cpuService = 0, cpuVideo = 0;
    double readerFps = 0, gapsPerMinute = 0, worstGapMs = 0, whiteShare = 0;
    long readerFrames = 0, gaps = 0;
    double renderedFps = 0, sentFps = 0, masksPerSecond = 0;
    double rssLauncher = 0, rssService = 0, rssVideo = 0, hwmVideo = 0;
    std::vector<Open> opens;
    double coresBusy = 0, machineBusy = 0;
    std::string load;
};

struct Rig {
    // Stands before app and readerProgram because their initialisers use it, and members are
    // initialised in the order they are declared.
    std::string bin = MISTVANE_BINARY_DIR;
    std::string app = bin + "/app/mistvane";
    std::string readerProgram = bin + "/tests/system/mistvane-test-reader";
    std::string readerFormat = "BGRx";
    std::vector<int> measuring;
    std::vector<int> other;
    double seconds = 20;
    int opens = 3;
    rig::PipeWire pipewire;
    // Declared after pipewire, so it is destroyed first; it was started in the runtime folder that
    // pipewire provides.
    rig::TrayDesktop desktop;
    std::string dir;
    std::map<std::string, std::string> env;
};

void writeSettings(const Rig& rig, const Case& c) {
    // The path has to agree with the XDG_CONFIG_HOME that main puts into env, which is dir +
    // "/config". The files are written before the case starts its processes, so they find the
    // case's motion step when they come up.
    FileSettingsStore store(rig.dir + "/config/mistvane");
    Layout layout;
    layout.setMotion(c.motionStep);
    store.write("layout", layout.toJson());
    store.writeBool("opened", true);  // no first-run window
}

// Opens the camera with a reader that stays until it is stopped; returns when the first
// composed frame arrived (or the time ran out).
struct ReaderRun {
    std::unique_ptr<Child> child;
    std::string log;
    std::int64_t started = 0;
    std::int64_t videoSeen = 0;
    pid_t video = 0;
};
ReaderRun openCamera(Rig& rig, pid_t launcher, const std::string& log, double seconds,
                     int timeoutMs) {
    ReaderRun r;
    r.log = log;
    // Frames in a log left under this name could pass for those of the new reader and end the wait
    // too early.
    std::filesystem::remove(log);
    // The reader inherits this mask and so takes no time from the measured cores. The video
    // process is a child of the launcher, not of this program, and so gets its mask from there.
    pinSelf(rig.other);
    r.started = rig::monotonicNs();
    r.child = Child::spawn(
        {rig.readerProgram, "--seconds", std::to_string(seconds), "--format", rig.readerFormat},
        rig.env, log);
    rig::waitFor(
        [&] {
            // The search for the child runs inside the same polling as the search for the frame,
            // so videoSeen is the time of the poll that first noticed the process, a little after
            // its real start. Once found, it is not looked up again.
            if (!r.video) {
                r.video = childOf(launcher);
                if (r.video) {
                    r.videoSeen = rig::monotonicNs();
                }
            }
            // "other" is the kind this bench takes for a composed frame. White frames, which the
            // measured window counts apart, do not end the wait.
            return firstArrival(rig::readFile(log), "other").has_value();
        },
        timeoutMs);
    return r;
}

bool waitVideoGone(pid_t launcher, int timeoutMs) {
    return rig::waitFor([&] { return childOf(launcher) == 0; }, timeoutMs);
}

Result runCase(Rig& rig, const Case& c, int index) {
    Result res;
    res.c = c;
    // Uses the first c.cores entries of the measuring list: with {0, 1}, a one-core case runs on
    // core 0 alone.
    std::vector<int> cores(
        rig.measuring.begin(),
        rig.measuring.begin() + std::min<std::size_t>(c.cores, rig.measuring.size()));
    res.cores = coreList(cores);
    writeSettings(rig, c);

    const std::string tag = rig.dir + "/case" + std::to_string(index);
    // In force while the busy processes, the service and the launcher are started, so they inherit
    // the measured cores. It is changed back right after, to keep this program's own polling off
    // them.
    pinSelf(cores);
    std::vector<pid_t> busy;
    for (int i = 0; i < c.busy; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The child spins here until finish() kills it and does not return into the benchmark.
            // volatile makes each count a real memory access, so the loop cannot be optimised
            // away.
            volatile unsigned long spins = 0;
            for (;;) {
                spins = spins + 1;
            }
        }
        busy.push_back(pid);
    }
    auto service = rig::startCameraService(rig.pipewire, rig.app);
    const std::string launcherLog = tag + "-launcher.log";
    auto launcher =
        service ? Child::spawn({rig.app, "--sample-camera"}, rig.env, launcherLog) : nullptr;
    pinSelf(rig.other);
    // Both the failures below and the success path return through here, so no process of this case
    // is left to load the next one. The spinning processes get SIGKILL and are then reaped with
    // waitpid, so they do not stay as zombies.
    auto finish = [&](const std::string& error) {
        res.error = error;
        if (launcher) {
            launcher->stop();
        }
        if (service) {
            service->stop();
        }
        for (pid_t p : busy) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        return res;
    };
    if (!service || !launcher) {
        return finish("cannot start the service or the launcher");
    }
    // The launcher is ready once its first polls ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Open 1, then the measured window.
    const std::string readerLog = tag + "-reader.log";
    // The reader must outlive the wait for the first frame and the whole window. With a window of
    // 20 s it may run 80 s: up to 30 s of waiting, 20 s of measuring and some to spare. It is
    // stopped by hand long before that.
    ReaderRun first = openCamera(rig, launcher->pid(), readerLog, rig.seconds + 60, 30000);
    const auto firstComposed = firstArrival(rig::readFile(readerLog), "other");
    if (!firstComposed || !first.video) {
        first.child->stop();
        return finish("no composed frame within 30 s");
    }
    const pid_t video = first.video;
    // The counters are read just before t0 here and just after t1 at the end, so the CPU figures
    // cover the full window plus the short time the readings take.
    const auto times0 = coreTimes();
    const double l0 = cpuSeconds(launcher->pid()), s0 = cpuSeconds(service->pid()),
                 v0 = cpuSeconds(video);
    const std::int64_t t0 = rig::monotonicNs();
    // The video process's statistics are looked for in the launcher's log. Remembering its length
    // now keeps lines written before the window out of windowLog.
    const std::size_t logAt = rig::readFile(launcherLog).size();
    std::this_thread::sleep_for(std::chrono::duration<double>(rig.seconds));
    const std::int64_t t1 = rig::monotonicNs();
    const double l1 = cpuSeconds(launcher->pid()), s1 = cpuSeconds(service->pid()),
                 v1 = cpuSeconds(video);
    const auto times1 = coreTimes();
    // Memory is read while the reader is still connected, because the video process ends once its
    // reader has left and its /proc entry goes with it.
    std::tie(res.rssLauncher, std::ignore) = memory(launcher->pid());
    std::tie(res.rssService, std::ignore) = memory(service->pid());
    std::tie(res.rssVideo, res.hwmVideo) = memory(video);
    const std::string windowLog = fileFrom(launcherLog, logAt);
    first.child->stop();
    res.load = rig::readFile("/proc/loadavg");
    // The file ends with a newline, which may not stand inside a JSON string.
    res.load = res.load.substr(0, res.load.find('\n'));

    res.window = double(t1 - t0) / 1e9;
    // 1.5 CPU seconds used over a 20 s window give 0.075.
    res.cpuLauncher = (l1 - l0) / res.window;
    res.cpuService = (s1 - s0) / res.window;
    res.cpuVideo = (v1 - v0) / res.window;
    // The mean over this case's cores, with everything that ran on them, so it includes the busy
    // processes and anything else on the system.
    double busySum = 0;
    for (int core : cores) {
        busySum += busyShare(times0.cores.at(core), times1.cores.at(core));
    }
    res.coresBusy = busySum / double(cores.size());
    res.machineBusy = busyShare(times0.all, times1.all);

    // 0 means no frame of the window has been seen yet. Gaps are therefore taken between two
    // frames inside the window, and frames before t0 or after t1 take no part.
    std::int64_t previous = 0;
    long white = 0;
    for (const auto& f : rig::readerFrames(rig::readFile(readerLog))) {
        if (f.arrival < t0 || f.arrival > t1) {
            continue;
        }
        ++res.readerFrames;
        white += f.kind == "white";
        if (previous) {
            const double gap = double(f.arrival - previous) / 1e6;
            res.worstGapMs = std::max(res.worstGapMs, gap);
            // At 30 fps frames arrive about 33 ms apart. One dropped frame makes a gap of about 67
            // ms and is counted, while a frame that is 10 ms late makes 43 ms and is not.
            res.gaps += gap > 50;
        }
        previous = f.arrival;
    }
    res.readerFps = double(res.readerFrames) / res.window;
    res.gapsPerMinute = double(res.gaps) * 60 / res.window;
    res.whiteShare = res.readerFrames ? double(white) / double(res.readerFrames) : 0;
    const Statistics st = statistics(windowLog);
    // Without a statistics line in the window, the three rates keep their 0.
    if (st.seconds > 0) {
        res.renderedFps = double(st.frames) / st.seconds;
        res.sentFps = double(st.sent) / st.seconds;
        res.masksPerSecond = double(st.masks) / st.seconds;
    }
    // from is the length of the launcher's log before the open, so the start-up text belongs to
    // that open and not to an earlier one.
    auto openOf = [&](const ReaderRun& r, const std::string& log, std::size_t from) {
        Open o;
        const std::string text = rig::readFile(r.log);
        if (auto a = firstArrival(text, "other")) {
            o.toFirstComposedMs = double(*a - r.started) / 1e6;
        }
        if (auto a = firstArrival(text, "")) {
            o.toFirstFrameMs = double(*a - r.started) / 1e6;
        }
        if (r.videoSeen) {
            o.toVideoProcessMs = double(r.videoSeen - r.started) / 1e6;
        }
        o.startup = startupLine(fileFrom(log, from));
        return o;
    };
    // Offset 0 is right for the first open, as the log then holds no other. This has to come
    // before the loop below, whose opens add their own start-up lines to the same log.
    res.opens.push_back(openOf(first, launcherLog, 0));

    // Opens from cold: the video process has ended after the last reader left.
    for (int i = 1; i < rig.opens; ++i) {
        // A video process still running would make the next open a warm one, and its time would
        // not be comparable with the others.
        if (!waitVideoGone(launcher->pid(), 15000)) {
            return finish("the video process did not end after its reader left");
        }
        // The launcher's poll is once a second; start readers at varied phases of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * i));
        // Taken after the previous video process has gone, so its last lines lie before this
        // offset.
        const std::size_t from = rig::readFile(launcherLog).size();
        const std::string log = tag + "-open" + std::to_string(i) + ".log";
        ReaderRun r = openCamera(rig, launcher->pid(), log, 30, 20000);
        r.child->stop();
        res.opens.push_back(openOf(r, launcherLog, from));
    }
    // The figures are complete by now, so the answer is not used; finish() stops the launcher in
    // either case.
    waitVideoGone(launcher->pid(), 15000);
    res.ok = true;
    return finish("");
}

// Standard output carries nothing but this document, except for --help; progress and errors go to
// standard error, so the output can be piped into a JSON reader.
void printJson(const Rig& rig, const std::vector<Result>& results) {
    std::printf("{\n  \"measuring_cores\": \"%s\",\n  \"other_cores\": \"%s\",\n",
                coreList(rig.measuring).c_str(), coreList(rig.other).c_str());
    std::printf("  \"reader_format\": \"%s\",\n", rig.readerFormat.c_str());
    std::printf("  \"window_seconds\": %s,\n  \"cases\": [\n", number(rig.seconds).c_str());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        std::vector<double> opens;
        std::string list;
        for (const auto& o : r.opens) {
            opens.push_back(o.toFirstComposedMs);
            list += std::string(list.empty() ? "" : ", ") +
                    "{\"first_composed_ms\": " + number(o.toFirstComposedMs) +
                    ", \"first_frame_ms\": " + number(o.toFirstFrameMs) +
                    ", \"video_process_seen_ms\": " + number(o.toVideoProcessMs) +
                    ", \"video_startup\": \"" + o.startup + "\"}";
        }
        std::printf(
            "    {\"case\": \"%s\", \"ok\": %s, \"error\": \"%s\", \"cores\": \"%s\", "
            "\"busy_processes\": %d, \"motion_step\": %d,\n"
            "     \"cpu_s_per_s\": {\"launcher\": %s, \"service\": %s, \"video\": %s},\n"
            "     \"reader_fps\": %s, \"reader_frames\": %ld, \"gaps_over_50ms\": %ld, "
            "\"gaps_per_minute\": %s, \"worst_gap_ms\": %s, \"white_share\": %s,\n"
            "     \"rendered_fps\": %s, \"sent_fps\": %s, \"masks_per_s\": %s,\n"
            "     \"rss_mib\": {\"launcher\": %s, \"service\": %s, \"video\": %s, "
            "\"video_peak\": %s},\n"
            "     \"open_to_first_composed_ms_median\": %s, \"opens\": [%s],\n"
            "     \"measuring_cores_busy\": %s, \"machine_busy\": %s, \"loadavg\": \"%s\"}%s\n",
            r.c.name.c_str(), r.ok ? "true" : "false", r.error.c_str(), r.cores.c_str(), r.c.busy,
            r.c.motionStep, number(r.cpuLauncher).c_str(), number(r.cpuService).c_str(),
            number(r.cpuVideo).c_str(), number(r.readerFps).c_str(), r.readerFrames, r.gaps,
            number(r.gapsPerMinute).c_str(), number(r.worstGapMs).c_str(),
            number(r.whiteShare).c_str(), number(r.renderedFps).c_str(), number(r.sentFps).c_str(),
            number(r.masksPerSecond).c_str(), number(r.rssLauncher).c_str(),
            number(r.rssService).c_str(), number(r.rssVideo).c_str(), number(r.hwmVideo).c_str(),
            number(median(opens)).c_str(), list.c_str(), number(r.coresBusy).c_str(),
            number(r.machineBusy).c_str(), r.load.c_str(), i + 1 < results.size() ? "," : "");
    }
    std::printf("  ]\n}\n");
}

void printTable(const std::vector<Result>& results) {
    // The column widths here must match those of the row format further down. A failed case prints
    // its name, cores and error instead of figures.
    std::fprintf(stderr, "\n%-22s %5s %6s %6s %6s %6s %7s %6s %6s %6s %6s %6s %s\n", "case",
                 "cores", "video", "svc", "launch", "fps", "gap/min", "worst", "white", "render",
                 "masks", "rssMiB", "open→composed ms");
    for (const Result& r : results) {
        std::string opens;
        std::vector<double> v;
        for (const auto& o : r.opens) {
            opens += (opens.empty() ? "" : " ") + number(o.toFirstComposedMs, 3);
            v.push_back(o.toFirstComposedMs);
        }
        if (!r.ok) {
            std::fprintf(stderr, "%-22s %5s failed: %s\n", r.c.name.c_str(), r.cores.c_str(),
                         r.error.c_str());
            continue;
        }
        std::fprintf(stderr,
                     "%-22s %5s %6.3f %6.3f %6.3f %6.2f %7.1f %6.0f %5.1f%% %6.1f %6.1f %6.0f "
                     "median %s (%s)\n",
                     r.c.name.c_str(), r.cores.c_str(), r.cpuVideo, r.cpuService, r.cpuLauncher,
                     r.readerFps, r.gapsPerMinute, r.worstGapMs, 100 * r.whiteShare, r.renderedFps,
                     r.masksPerSecond, r.rssVideo, number(median(v), 3).c_str(), opens.c_str());
    }
}

}  // namespace
}  // namespace mistvane

int main(int argc, char** argv) {
    using namespace mistvane;
    // A write to a pipe whose other end has closed then returns an error instead of ending this
    // program at once, with its child processes still running.
    signal(SIGPIPE, SIG_IGN);
    Rig rig;
    rig.measuring = {0, 1};
    rig.other = {2, 3};
    std::vector<std::string> only;
    // Options come in pairs of name and value, hence the step of 2. --help is tested first because
    // it stands alone.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(
                "usage: mistvane-bench-e2e [--seconds 20] [--opens 3] [--cores 0,1] "
                "[--other-cores 2,3] [--format BGRx|I420|BGRA] [--case NAME]...\n");
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "mistvane-bench-e2e: %s needs a value\n", a.c_str());
            return 2;
        }
        const std::string v = argv[i + 1];
        if (a == "--seconds") {
            rig.seconds = std::atof(v.c_str());
        } else if (a == "--opens") {
            rig.opens = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--cores") {
            rig.measuring = parseCores(v);
        } else if (a == "--other-cores") {
            rig.other = parseCores(v);
        } else if (a == "--format") {
            rig.readerFormat = v;
        } else if (a == "--case") {
            only.push_back(v);
        } else {
            std::fprintf(stderr, "mistvane-bench-e2e: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // Two measuring cores are needed for the two-core cases, and an empty list of others would
    // leave the reader and the daemons nowhere to run.
    if (rig.measuring.size() < 2 || rig.other.empty()) {
        std::fprintf(stderr, "mistvane-bench-e2e: needs two measuring cores and another one\n");
        return 2;
    }
    // The PipeWire daemons and the reader stay off the measured cores.
    pinSelf(rig.other);
    std::string error;
    if (!rig.pipewire.start(error)) {
        std::fprintf(stderr, "mistvane-bench-e2e: %s\n", error.c_str());
        return 1;
    }
    // Known only once PipeWire has started. The settings, the logs and the desktop all live under
    // this folder, so it has to be set before they are used.
    rig.dir = rig.pipewire.runtimeDir();
    std::filesystem::create_directories(rig.dir + "/config");
    rig.env = rig.pipewire.env();
    rig.env["XDG_CONFIG_HOME"] = rig.dir + "/config";
    rig.env["QT_QPA_PLATFORM"] = "offscreen";
    // A desktop with a tray, as users have: without one the launcher opens its window, which
    // keeps the video process running after the reader leaves and costs CPU of its own.
    if (!rig.desktop.start(rig.dir, error)) {
        std::fprintf(stderr, "mistvane-bench-e2e: %s\n", error.c_str());
        return 1;
    }
    // Set after the desktop has started, since its bus has no address before. From here on env is
    // complete, and runCase hands it to the launcher and the readers.
    rig.env["DBUS_SESSION_BUS_ADDRESS"] = rig.desktop.busAddress();

    std::vector<Result> results;
    int index = 0;
    for (const Case& c : kCases) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) {
            continue;
        }
        std::fprintf(stderr, "mistvane-bench-e2e: %s …\n", c.name.c_str());
        // index counts the cases that run, not their place in kCases: with one --case the logs are
        // named case0-launcher.log, case0-reader.log and so on.
        results.push_back(runCase(rig, c, index++));
    }
    // MISTVANE_E2E_LOGS=DIR keeps the processes' logs (the runtime folder goes at exit).
    if (const char* keep = std::getenv("MISTVANE_E2E_LOGS")) {
        // Copy errors land in ec and are dropped, so a folder that cannot be written does not cost
        // the results printed below.
        std::error_code ec;
        std::filesystem::create_directories(keep, ec);
        for (const auto& e : std::filesystem::directory_iterator(rig.dir, ec)) {
            if (e.path().extension() == ".log") {
                std::filesystem::copy_file(e.path(),
                                           std::filesystem::path(keep) / e.path().filename(),
                                           std::filesystem::copy_options::overwrite_existing, ec);
            }
        }
    }
    printJson(rig, results);
    printTable(results);
    // The exit status is 1 as soon as one case failed, after both reports have been printed.
    return std::all_of(results.begin(), results.end(), [](const Result& r) { return r.ok; }) ? 0
                                                                                             : 1;
}
