/*
 * Establishes whether a connected client runs the installed writer executable, using /proc and
 * SHA-256 digests. ExecutableCheck::identify records the process's start time and executable at
 * connect time and settles the verdict at once where it can; otherwise it queues a job for the
 * worker thread, which compares digests and reports through `done`. Later, signedNivette calls
 * check, which confirms that the same process still runs the same file and then relies on the
 * recorded verdict. So identify has to run before check. The mutex guards the job queue, the
 * remembered verdicts and the stop flag.
 */
#include "extension/WriterCheck.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace mistvane::extension {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Reads to the end because a /proc file reports no useful size beforehand. A read error or more
// than 65536 bytes gives no value, so callers never see a partial text.
std::optional<std::string> readSmallFile(int dir, const char* name) {
    Fd f(openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(f.fd, buffer, sizeof buffer);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 65536) {
            return std::nullopt;
        }
    }
    return text;
}

// Returns field 22 of /proc/<pid>/stat, the start time in clock ticks since boot. For "7 (a) b) S
// 1 ..." the search from the end finds the parenthesis after "b", so "S" is field 3. A missing
// field or a non-digit in field 22 gives no value.
std::optional<std::uint64_t> startTicksFromStat(const std::string& stat) {
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::size_t pos = close + 1;
    // Fields 3 .. 22: skip 19 fields, then read the 20th.
    for (int field = 3; field <= 22; ++field) {
        while (pos < stat.size() && stat[pos] == ' ') {
            ++pos;
        }
        const std::size_t begin = pos;
        while (pos < stat.size() && stat[pos] != ' ') {
            ++pos;
        }
        if (begin == pos) {
            return std::nullopt;
        }
        if (field == 22) {
            std::uint64_t value = 0;
            for (std::size_t i = begin; i < pos; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(stat[i]))) {
                    return std::nullopt;
                }
                value = value * 10 + static_cast<std::uint64_t>(stat[i] - '0');
            }
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

// The Uid line holds the real, effective, saved and file system user ids, and all four must match:
// "1000 1000 0 1000" fails for uid 1000. The newline in the search text ties the match to the
// start of a line, and strtoul skips the tabs between numbers.
bool allUidsAre(const std::string& status, uid_t uid) {
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) {
        return false;
    }
    const char* p = status.c_str() + at + 5;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || value != uid) {
            return false;
        }
        p = end;
    }
    return true;
}

// Accepts a client only when the team has the right form (ten ASCII letters or digits in the usual
// locale) and the check ends as `checked` with status 0. The cheap tests come first, so a service
// without a usable team never inspects a process. A missing requirement is refused without a log
// line; the other failures of the check are logged with their status.
bool signedNivette(const Client& client, std::string_view team, CodeCheck& check, Log& log) {
    if (client.pid <= 0) {
        return false;
    }
    if (team.size() != 10) {
        return false;
    }
    for (const char c : team) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    const auto result = check.check(client);
    char line[128];
    switch (result.kind) {
        case CodeCheck::Result::Kind::cannotInspect:
            std::snprintf(line, sizeof line, "Cannot inspect input process: %d", result.status);
            log.warning(line);
            return false;
        case CodeCheck::Result::Kind::noRequirement:
            return false;
        case CodeCheck::Result::Kind::checked:
            break;
    }
    if (result.status != 0) {
        std::snprintf(line, sizeof line, "Dynamic check: %d", result.status);
        log.warning(line);
    }
    return result.status == 0;
}

std::optional<std::uint64_t> processStartTicks(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto stat = readSmallFile(AT_FDCWD, path);
    if (!stat) {
        return std::nullopt;
    }
    return startTicksFromStat(*stat);
}

// Same unit and origin as the start time in /proc/<pid>/stat, so the two can be compared. With 100
// ticks a second, 12.25 s after boot gives 1200 + 25 = 1225.
std::uint64_t bootTicksNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const auto hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(ts.tv_sec) * hz +
           static_cast<std::uint64_t>(ts.tv_nsec) * hz / 1'000'000'000u;
}

namespace {
std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

// A deadline of 0 means no limit; others are CLOCK_MONOTONIC times. It is tested between blocks of
// 64 KiB, so a single slow read can still overrun it.
std::optional<std::array<std::uint8_t, 32>> sha256Of(int fd, std::int64_t deadlineNs) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::uint8_t buffer[65536];
    off_t offset = 0;
    for (;;) {
        if (deadlineNs != 0 && monotonicNs() > deadlineNs) {
            return std::nullopt;
        }
        // pread with its own offset leaves the descriptor's file position alone and starts at the
        // beginning wherever that position is.
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        offset += n;
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) != 1) {
            return std::nullopt;
        }
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 32) {
        return std::nullopt;
    }
    return digest;
}

FileIdentity fileIdentity(const struct stat& st) {
    FileIdentity f;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.modifiedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return f;
}

// A queued digest. It owns the open executable, so the file stays readable after the process has
// ended, and dropping the job closes it.
struct ExecutableCheck::Job {
    Fd exe;
    FileIdentity file;
    std::int64_t deadlineNs = 0;
    Done done;
    explicit Job(int fd) : exe(fd) {}
};

ExecutableCheck::ExecutableCheck(std::string expected, uid_t uid, std::int64_t digestBudgetNs)
    : expected_(std::move(expected)), uid_(uid), budgetNs_(digestBudgetNs) {
    worker_ = std::thread([this] { work(); });
}

// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep. A digest in progress is finished first, then join returns; jobs still
// waiting are dropped without their `done` being called.
ExecutableCheck::~ExecutableCheck() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

// Fills in the client's start time, executable and verdict. `done` is called only after a return
// of `pending`, and then on the worker thread; every other verdict is final on return.
ExecutableVerdict ExecutableCheck::identify(Client& client, Done done) {
    using V = ExecutableVerdict;
    // Set first, so that each early return below leaves the client refused.
    client.verdict = V::other;
    if (client.pid <= 0) {
        return client.verdict;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(client.pid));
    Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return client.verdict;
    }
    const auto statText = readSmallFile(dir.fd, "stat");
    struct stat running {};
    if (!statText || fstatat(dir.fd, "exe", &running, 0) != 0) {
        return client.verdict;
    }
    const auto started = startTicksFromStat(*statText);
    const auto after = readSmallFile(dir.fd, "stat");
    // Equal start times before and after the look at "exe" tie the file to one and the same
    // process.
    if (!started || !after || startTicksFromStat(*after) != started) {
        return client.verdict;
    }
    // Recorded before the user and file are judged, so a client with verdict `other` carries them
    // too.
    client.startTicks = *started;
    client.executable = fileIdentity(running);
    struct stat expected {};
    if (client.uid != uid_ || expected_.empty() || stat(expected_.c_str(), &expected) != 0 ||
        !S_ISREG(expected.st_mode)) {
        return client.verdict;
    }
    // The same device and inode mean the installed file itself, so no digest is needed.
    if (running.st_dev == expected.st_dev && running.st_ino == expected.st_ino) {
        return client.verdict = V::genuine;
    }
    // A file of another size cannot have the same digest: no need to read it.
    if (running.st_size != expected.st_size || !S_ISREG(running.st_mode)) {
        return client.verdict;
    }
    // Held from the lookup to the push, because the worker changes both lists. A file that is
    // queued but not yet judged is not in known_, so a second client running it gets a job of its
    // own.
    std::lock_guard lock(mutex_);
    for (const auto& k : known_) {
        if (k.file == *client.executable) {
            return client.verdict = k.genuine ? V::genuine : V::other;
        }
    }
    if (jobs_.size() >= kMaxWaitingDigests) {
        return client.verdict;  // busy with others' files: this one is not judged genuine
    }
    const int exe = openat(dir.fd, "exe", O_RDONLY | O_CLOEXEC);
    if (exe < 0) {
        return client.verdict;
    }
    auto job = std::make_unique<Job>(exe);
    job->file = *client.executable;
    // The budget starts now, so time spent waiting in the queue counts against it.
    job->deadlineNs = monotonicNs() + budgetNs_;
    job->done = std::move(done);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return client.verdict = V::pending;
}

// Takes jobs in order of arrival. Judging and `done` run without the mutex: judge locks it itself,
// and identify would otherwise block the service's thread for the length of a digest.
void ExecutableCheck::work() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        const auto verdict = judge(*job);
        if (job->done) {
            job->done(verdict);
        }
    }
}

ExecutableVerdict ExecutableCheck::judge(const Job& job) {
    // Both digests share one deadline, so computing the expected one afresh leaves less time for
    // the client's file.
    const auto want = expectedDigest(job.deadlineNs);
    const auto have = want ? sha256Of(job.exe.fd, job.deadlineNs) : std::nullopt;
    if (!want || !have) {
        return ExecutableVerdict::other;  // out of time or unreadable; not remembered
    }
    const bool genuine = *want == *have;
    std::lock_guard lock(mutex_);
    // Holds at most 32 verdicts; the one remembered first makes room for the next.
    if (known_.size() >= 32) {
        known_.erase(known_.begin());
    }
    known_.push_back(Known{job.file, genuine});
    return genuine ? ExecutableVerdict::genuine : ExecutableVerdict::other;
}

std::optional<std::array<std::uint8_t, 32>> ExecutableCheck::expectedDigest(
    std::int64_t deadlineNs) {
    Fd f(open(expected_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0) {
        return std::nullopt;
    }
    // Recomputed only when the installed file was replaced or rewritten.
    const auto file = fileIdentity(st);
    // A failed attempt leaves digest_ empty, so the next job tries again even though the file is
    // unchanged.
    if (!digest_ || !(file == digestOf_)) {
        digest_ = sha256Of(f.fd, deadlineNs);
        digestOf_ = file;
    }
    return digest_;
}

// Inspects the process afresh and compares it with what identify stored in the client.
// `noRequirement` means there is no installed file to compare with, `cannotInspect` carries an
// errno value, and `checked` carries 0 or the reason for refusal.
CodeCheck::Result ExecutableCheck::check(const Client& client) {
    using Kind = Result::Kind;
    struct stat expected {};
    if (expected_.empty() || stat(expected_.c_str(), &expected) != 0 ||
        !S_ISREG(expected.st_mode)) {
        return {Kind::noRequirement, 0};
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(client.pid));
    Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return {Kind::cannotInspect, errno};
    }
    const auto statText = readSmallFile(dir.fd, "stat");
    const auto statusText = readSmallFile(dir.fd, "status");
    if (!statText || !statusText) {
        return {Kind::cannotInspect, errno != 0 ? errno : EIO};
    }
    const auto started = startTicksFromStat(*statText);
    if (!started) {
        return {Kind::cannotInspect, EIO};
    }
    // A pid reused since the connection names a process that started later.
    if (client.startTicks == 0 || *started != client.startTicks ||
        (client.acceptTicks != 0 && *started > client.acceptTicks)) {
        // The accept time covers a pid reused before identify ran. Accepted at tick 5200 and
        // reused at 5300, both start times read 5300 and agree, yet 5300 > 5200 gives the newcomer
        // away. A start time of 0 means identify recorded nothing.
        return {Kind::checked, kProcessChanged};
    }
    // The uid from the connection and the process's present ids must both match, so a process that
    // has since changed any of its ids is refused.
    if (client.uid != uid_ || !allUidsAre(*statusText, uid_)) {
        return {Kind::checked, kOtherUser};
    }
    struct stat running {};
    if (fstatat(dir.fd, "exe", &running, 0) != 0) {
        return {Kind::cannotInspect, errno};
    }
    // The process that connected may have handed its socket on and started another file.
    if (!client.executable || !(fileIdentity(running) == *client.executable)) {
        return {Kind::checked, kExecutableChanged};
    }
    // The process must still be the one inspected above.
    const auto after = readSmallFile(dir.fd, "stat");
    const auto startedAfter = after ? startTicksFromStat(*after) : std::nullopt;
    if (!startedAfter || *startedAfter != *started) {
        return {Kind::checked, kProcessChanged};
    }
    // `pending` and `unknown` are refused like `other`, so a client whose digest is still being
    // computed passes only once its verdict has become `genuine`.
    return {Kind::checked, client.verdict == ExecutableVerdict::genuine ? 0 : kOtherExecutable};
}

}  // namespace mistvane::extension
