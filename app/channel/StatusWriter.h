#pragma once

#include <string>
#include <string_view>

namespace mistvane::channel {

// The video process's side of its standard output: status lines and the quit line.
// Writes go straight to the descriptor, so each line leaves at once.
class StatusWriter {
  public:
    explicit StatusWriter(int fd) : fd_(fd) {}

    // Writes the flag ("1" active, "0" not) followed by status, unless that line equals
    // lastMessage(). False only when a write failed.
    bool write(std::string_view status, bool active);
    // Writes "quit"; never de-duplicated and not remembered.
    bool writeQuit();

    const std::string& lastMessage() const { return lastMessage_; }

  private:
    bool writeLine(std::string_view line);

    int fd_;
    std::string lastMessage_;
};

}  // namespace mistvane::channel
