/*
 * Starts a child with its standard input and output on pipes and watches it from one thread per
 * object. spawn() makes the pipes and the process; the constructor then starts run(), which passes
 * output through drain() to an OutputReader. When the process has exited, run() empties the pipe,
 * reaps the child, reports the status and ends. The owner's calls write or close only the command
 * pipe, which the thread never touches; what changes under both is the atomic exit flag and the
 * stop signal.
 */
#include "app/channel/ChildProcess.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace mistvane::channel {

namespace {

// Gives the child a real path as argv[0] although it is started through the /proc link. readlink()
// adds no terminator, so the string is built from the returned length; if the link cannot be read,
// the link's own name is used.
std::string programName(const std::string& executable) {
    if (executable != ChildProcess::kOwnExecutable) {
        return executable;
    }
    char path[PATH_MAX];
    const auto n = ::readlink(executable.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : executable;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

}  // namespace

void ChildProcess::ignoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  ChildId id, ChildEvents events) {
    // The child's ends, inputRead and outputWrite, close here on return. If the launcher kept
    // outputWrite open, the output pipe would never report its end.
    Fd inputRead, inputWrite, outputRead, outputWrite;
    if (!makePipe(inputRead, inputWrite) || !makePipe(outputRead, outputWrite)) {
        return nullptr;
    }

    std::vector<std::string> strings;
    strings.push_back(programName(executable));
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into strings, so that vector must be complete by now: growing it could
    // move the texts and leave argv dangling.
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return nullptr;
    }
    // dup2 clears close-on-exec on the child's 0 and 1; closefrom drops every other
    // descriptor the launcher may hold without close-on-exec.
    bool ok = posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    pid_t pid = -1;
    if (ok) {
        ok = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) {
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(pid, id, std::move(inputWrite), std::move(outputRead), std::move(events)));
}

// The thread starts inside the initializer list and uses the other members at once, so thread_ has
// to stay the last member declared.
ChildProcess::ChildProcess(pid_t pid, ChildId id, Fd commands, Fd output, ChildEvents events)
    : pid_(pid),
      id_(id),
      commands_(std::move(commands)),
      output_(std::move(output)),
      process_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      events_(std::move(events)),
      thread_([this] { run(); }) {}

// The join comes before the members are destroyed, so run() never polls a closed descriptor. Must
// not run on the child's own thread, for example inside an event callback, because a thread cannot
// join itself.
ChildProcess::~ChildProcess() {
    stop_.raise();
    thread_.join();
}

bool ChildProcess::sendPreview() {
    if (!commands_) {
        return false;
    }
    // Eight bytes, far below PIPE_BUF, so the pipe takes the line whole or not at all. A vanished
    // child shows up as a failed write only after ignoreBrokenPipe(); otherwise SIGPIPE ends the
    // launcher.
    static constexpr std::string_view kLine = "preview\n";
    ssize_t n;
    do {
        n = ::write(commands_.get(), kLine.data(), kLine.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(kLine.size());
}

void ChildProcess::closeCommands() {
    commands_.reset();
}

// Reads what the output holds right now. False once the output has ended.
bool ChildProcess::drain(OutputReader& reader) {
    char chunk[64 * 1024];
    for (;;) {
        // The zero timeout keeps read() from blocking: an empty pipe that is still open gives
        // ready == 0 and returns true, while end of file reads 0 bytes and returns false.
        pollfd fd{output_.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready == 0;
        }
        const auto n = ::read(output_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        reader.feed({chunk, static_cast<std::size_t>(n)});
    }
}

// Exit code 3 gives 3 and death by SIGKILL gives 9, so the number alone does not tell the two
// apart; -1 means no status was obtained.
int ChildProcess::reap() {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

void ChildProcess::run() {
    OutputReader reader(id_, events_.line);
    bool reading = true;
    for (;;) {
        // poll() skips negative descriptors. Once the output has ended it is passed as -1, since a
        // hung-up pipe would otherwise wake the loop again and again.
        pollfd fds[3] = {{stop_.fd(), POLLIN, 0},
                         {process_.get(), POLLIN, 0},
                         {reading ? output_.get() : -1, POLLIN, 0}};
        // Without a pidfd the exit is checked on each timeout.
        const int timeout = process_ ? stop_.pollTimeout() : 100;
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (stop_.raised()) {
            return;
        }
        if (ready < 0) {
            return;
        }
        if (reading && fds[2].revents != 0) {
            reading = drain(reader);
            if (!reading) {
                reader.end();
            }
        }
        bool gone = fds[1].revents != 0;
        if (!process_) {
            // WNOWAIT leaves the child unreaped so that reap() can still fetch its status. With
            // WNOHANG the call also succeeds while the child runs, and the zeroed si_pid then
            // tells that case apart.
            siginfo_t info{};
            gone =
                ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_;
        }
        if (gone) {
            exited_.store(true);
            // Everything the child wrote is in the pipe already; deliver it first.
            if (reading) {
                drain(reader);
                reader.end();
            }
            const int status = reap();
            events_.exited(id_, status);
            return;
        }
    }
}

}  // namespace mistvane::channel
