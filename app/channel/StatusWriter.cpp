/*
 * Turns each status into one line on the descriptor and skips immediate repeats. write("Ready",
 * true) sends "1Ready" and a line feed; the flag is part of the comparison, so the same text with
 * active false is sent again.
 */
#include "app/channel/StatusWriter.h"

#include <unistd.h>

#include <cerrno>

namespace mistvane::channel {

bool StatusWriter::write(std::string_view status, bool active) {
    std::string line = active ? "1" : "0";
    line.append(status);
    if (line == lastMessage_) {
        return true;
    }
    const bool ok = writeLine(line);
    lastMessage_ = std::move(line);
    return ok;
}

bool StatusWriter::writeQuit() {
    return writeLine("quit");
}

bool StatusWriter::writeLine(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    std::string_view rest = bytes;
    // write() may take only part of the line, so the loop continues with the rest.
    while (!rest.empty()) {
        const auto n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace mistvane::channel
