#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// service's own), its executable (the same file as `expected`, or a file with the same
// SHA-256), and its start time (unchanged since it connected, and not after the connection).
class ExecutableCheck : public CodeCheck {
  public:
    ExecutableCheck(std::string expected, uid_t uid);
    Result check(const Client& client) override;

  private:
    std::optional<std::array<std::uint8_t, 32>> expectedDigest();

    std::string expected_;
    uid_t uid_;
    std::optional<std::array<std::uint8_t, 32>> digest_;
    ino_t digestInode_ = 0;
    dev_t digestDevice_ = 0;
};

// Facts from /proc, for the host and the check.
// Start time of `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> processStartTicks(pid_t pid);
// Whether the Uid: line of a /proc/<pid>/status text gives `uid` as all four of the real,
// effective, saved and filesystem uids.
bool allUidsAre(const std::string& status, uid_t uid);
// The boot-time clock in the same ticks.
std::uint64_t bootTicksNow();
// SHA-256 of what `fd` reads, from its start.
std::optional<std::array<std::uint8_t, 32>> sha256Of(int fd);

}  // namespace mistvane::extension
