/*
 * Turns the bytes of a descriptor into commands on its own thread: poll() waits for input or the
 * stop signal, LineBuffer cuts the bytes into lines, and matching lines are delivered. End of
 * input or a read or poll error leaves the loop and delivers Command::end; a raised stop signal
 * returns without it.
 */
#include "app/channel/CommandReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/channel/LineBuffer.h"

namespace mistvane::channel {

namespace {
// Commands are one short word; longer lines are skipped without being kept.
constexpr std::size_t kMaxCommand = 256;
}  // namespace

CommandReader::CommandReader(int fd, Deliver deliver)
    : fd_(fd), deliver_(std::move(deliver)), thread_([this] { run(); }) {}

CommandReader::~CommandReader() {
    stop_.raise();
    thread_.join();
}

// Strips one carriage return at most: "preview\r" matches, "preview " and "Preview" do not.
bool CommandReader::isPreview(std::string_view line) {
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line == "preview";
}

void CommandReader::run() {
    LineBuffer lines(kMaxCommand);
    char chunk[4096];
    for (;;) {
        if (stop_.raised()) {
            return;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        // Without an eventfd only the input is polled, and the short timeout brings the loop back
        // to the stop flag.
        const int ready = ::poll(fds, stop_.fd() >= 0 ? 2 : 1, stop_.pollTimeout());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (stop_.raised()) {
            return;
        }
        if (ready < 0) {
            break;
        }
        if (ready == 0 || fds[0].revents == 0) {
            continue;
        }
        const auto n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // An unterminated rest stays in the buffer, so "preview" without a line feed before end of
        // input opens nothing.
        lines.append({chunk, static_cast<std::size_t>(n)}, [this](std::string_view line) {
            if (isPreview(line)) {
                deliver_(Command::preview);
            }
        });
    }
    deliver_(Command::end);
}

}  // namespace mistvane::channel
