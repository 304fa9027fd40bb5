#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/channel/Fd.h"
#include "app/channel/OutputReader.h"
#include "app/channel/StopSignal.h"

namespace mistvane::channel {

// What one child reports, from its own background thread. All lines of a child are
// delivered before its exit.
struct ChildEvents {
    OutputReader::Deliver line;
    // status is the exit code, or the signal number that ended the child.
    std::function<void(ChildId child, int status)> exited;
};

// A started video process seen from the launcher: its process, the write end of its
// standard input, and one thread that reads its standard output and reaps it.
class ChildProcess {
  public:
    // The running program's own executable.
    static constexpr std::string_view kOwnExecutable = "/proc/self/exe";

    // Starts executable with arguments (after argv[0]) and two fresh pipes for standard
    // input and output; environment, working directory and standard error are
    // inherited, no other descriptor is. Absent when the start failed.
    static std::unique_ptr<ChildProcess> spawn(const std::string& executable,
                                               const std::vector<std::string>& arguments,
                                               ChildId id, ChildEvents events);

    // Ignores the broken-pipe signal for the whole process, so that writing to a child
    // that is gone fails instead of ending the caller.
    static void ignoreBrokenPipe();

    // Stops the reading thread and closes both pipes; never signals or waits for the
    // child, which ends on its own once its input is closed.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ChildId id() const { return id_; }
    pid_t pid() const { return pid_; }
    // False once the child's exit has been seen.
    bool running() const { return !exited_.load(); }
    bool commandsOpen() const { return static_cast<bool>(commands_); }

    // Writes "preview" and a line feed in one write; false when that failed (the child
    // is gone) or the input is already closed.
    bool sendPreview();
    // Closes the write end of the child's standard input; errors are ignored.
    void closeCommands();

  private:
    ChildProcess(pid_t pid, ChildId id, Fd commands, Fd output, ChildEvents events);
    void run();
    bool drain(OutputReader& reader);
    int reap();

    pid_t pid_;
    ChildId id_;
    Fd commands_;
    Fd output_;
    Fd process_;  // pidfd, readable once the child has exited
    ChildEvents events_;
    std::atomic<bool> exited_{false};
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace mistvane::channel
