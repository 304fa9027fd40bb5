#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "extension/StreamHost.h"

namespace mistvane::extension {

// The live inspection of a client process behind signedNivette.
class CodeCheck {
  public:
    struct Result {
        enum class Kind {
            cannotInspect,  // the process could not be looked at (status = errno)
            noRequirement,  // the expected executable itself is missing
            checked,        // status 0 = genuine, else one of the codes below
        };
        Kind kind = Kind::checked;
        int status = 0;
    };
    static constexpr int kOtherUser = 1;
    static constexpr int kOtherExecutable = 2;
    static constexpr int kProcessChanged = 3;  // the pid no longer names the connected process

    virtual ~CodeCheck() = default;
    virtual Result check(const Client& client) = 0;
};

// Whether the client process is the genuine app: a positive pid, a well-formed team (ten
// letters or digits), and a passing check. Logs inspection and check failures.
bool signedNivette(const Client& client, std::string_view team, CodeCheck& check, Log& log);

// The kernel's word on a process: its uid (real, effective, saved and filesystem uids all the
// service's own), its executable (the same file as `expected`, or a file of the same size and
// SHA-256), and its identity (start time and executable) unchanged since it connected.
//
// The executable is judged once, when the connection is accepted (`identify`); the check at
// stream start only confirms that the process is still the one judged. A digest is computed
// only for a file of exactly the expected size, on this object's own thread, within a time
// budget, so the service's thread never waits for a file a client chose.
class ExecutableCheck : public CodeCheck {
  public:
    static constexpr std::int64_t kDigestBudgetNs = 500'000'000;
    static constexpr std::size_t kMaxWaitingDigests = 4;
    static constexpr int kExecutableChanged = 4;  // the pid runs another file than at accept

    using Done = std::function<void(ExecutableVerdict)>;

    ExecutableCheck(std::string expected, uid_t uid, std::int64_t digestBudgetNs = kDigestBudgetNs);
    ~ExecutableCheck() override;
    ExecutableCheck(const ExecutableCheck&) = delete;
    ExecutableCheck& operator=(const ExecutableCheck&) = delete;

    // At accept: records the client's start time and executable and judges that executable.
    // `pending` means a digest runs on the check's thread; `done` is then called there with
    // the final verdict, at most the budget later. Any other answer is final (no call).
    ExecutableVerdict identify(Client& client, Done done);

    Result check(const Client& client) override;

  private:
    struct Job;
    struct Known {
        FileIdentity file;
        bool genuine = false;
    };
    void work();
    ExecutableVerdict judge(const Job& job);
    std::optional<std::array<std::uint8_t, 32>> expectedDigest(std::int64_t deadlineNs);

    std::string expected_;
    uid_t uid_;
    std::int64_t budgetNs_;

    // Shared with the digest thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::vector<Known> known_;  // recent digest verdicts, newest last
    bool stopping_ = false;
    std::thread worker_;

    // Digest thread only.
    std::optional<std::array<std::uint8_t, 32>> digest_;
    FileIdentity digestOf_;
};
// Facts from /proc, for the host and the check.
// Start time of `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> processStartTicks(pid_t pid);
// Whether the Uid: line of a /proc/<pid>/status text gives `uid` as all four of the real,
// effective, saved and filesystem uids.
bool allUidsAre(const std::string& status, uid_t uid);
// The boot-time clock in the same ticks.
std::uint64_t bootTicksNow();
// SHA-256 of what `fd` reads, from its start; absent on a read error or once the
// CLOCK_MONOTONIC time `deadlineNs` has passed (0 = no deadline).
std::optional<std::array<std::uint8_t, 32>> sha256Of(int fd, std::int64_t deadlineNs = 0);
// The identity fstat gives `st`.
FileIdentity fileIdentity(const struct stat& st);

}  // namespace mistvane::extension
