/*
 * Feeds a `CommandReader` through real pipes and checks what it delivers: one `preview` per line
 * that is exactly that word, then `end` when the input closes. A table of chunk lists covers split
 * lines and near misses; a second test destroys the reader while its pipe is open.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/channel/CommandReader.h"
#include "app/channel/Fd.h"

namespace mistvane::channel {
namespace {

// Writes chunks into a pipe, closes it, and returns what a reader of the other end
// delivered, up to and including the end of input.
std::vector<Command> commandsFor(const std::vector<std::string>& chunks) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    std::vector<Command> got;
    std::promise<void> ended;
    // Declared after `got` and `ended`, so destroyed before them. It must exist before the writes:
    // the 100000-byte chunk exceeds a default Linux pipe's capacity, and `write` would block with
    // nobody reading.
    CommandReader reader(readEnd.get(), [&](Command c) {
        got.push_back(c);
        if (c == Command::end) {
            ended.set_value();
        }
    });
    for (const auto& chunk : chunks) {
        EXPECT_EQ(::write(writeEnd.get(), chunk.data(), chunk.size()),
                  static_cast<ssize_t>(chunk.size()));
    }
    // The reader sees end of input only once the write end is closed.
    writeEnd.reset();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return got;
}

struct CommandCase {
    const char* name;
    std::vector<std::string> chunks;
    int previews;
};

TEST(CommandReader, PreviewExactlyThenEndOfInput) {
    const std::string longLine(100000, 'p');
    // The last case passes its length because of the embedded NUL: 4 + 1 + 7 + 1 = 13 bytes.
    const std::vector<CommandCase> cases = {
        {"nothing before end of input", {}, 0},
        {"line feed", {"preview\n"}, 1},
        {"carriage return and line feed", {"preview\r\n"}, 1},
        {"split over chunks", {"pre", "view\r", "\n"}, 1},
        {"several in one chunk", {"preview\npreview\n"}, 2},
        {"leading space", {" preview\n"}, 0},
        {"capital letters", {"PREVIEW\nPreview\n"}, 0},
        {"two carriage returns", {"preview\r\r\n"}, 0},
        {"other lines ignored", {"\n\nquit\npreviews\npreview\n"}, 1},
        {"no final line feed", {"preview"}, 0},
        {"very long line then preview", {longLine, "\npreview\n"}, 1},
        {"invalid bytes", {std::string("\xFF\xFE\0\x80\npreview\n", 13)}, 1},
    };
    for (const auto& c : cases) {
        std::vector<Command> expected(static_cast<std::size_t>(c.previews), Command::preview);
        expected.push_back(Command::end);
        EXPECT_EQ(commandsFor(c.chunks), expected) << c.name;
    }
}

TEST(CommandReader, StoppingDeliversNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    int calls = 0;
    {
        // `writeEnd` stays open, so no end of input can arrive; stopping must not report one
        // either.
        CommandReader reader(readEnd.get(), [&](Command) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace mistvane::channel
