#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "app/channel/StopSignal.h"

namespace mistvane::channel {

enum class Command {
    preview,  // open the preview window or bring it to the front
    end,      // end of input: the launcher is gone or wants the video process to end
};

// The video process's reader of its standard input, on a thread of its own. Delivers
// Command::preview for each line that is exactly "preview" (line feed or CR LF), ignores
// every other line, and delivers Command::end once when the input ends.
class CommandReader {
  public:
    using Deliver = std::function<void(Command)>;

    // Starts reading fd (borrowed; it must outlive the reader). deliver runs on the
    // reader's thread.
    CommandReader(int fd, Deliver deliver);
    // Stops and joins the thread; nothing is delivered afterwards.
    ~CommandReader();
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    // line is without its line feed.
    static bool isPreview(std::string_view line);

  private:
    void run();

    int fd_;
    Deliver deliver_;
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace mistvane::channel
