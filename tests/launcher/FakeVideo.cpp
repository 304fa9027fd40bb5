// Plays the video process for the launcher tests: reports "0待機中", answers each "preview"
// with "1プレビュー中", and exits 0 at the end of its input.
#include <unistd.h>

#include <future>

#include "app/channel/CommandReader.h"
#include "app/channel/StatusWriter.h"

using namespace mistvane::channel;

int main() {
    StatusWriter writer(STDOUT_FILENO);
    writer.write("待機中", false);
    std::promise<void> ended;
    CommandReader reader(STDIN_FILENO, [&](Command c) {
        if (c == Command::preview) {
            writer.write("プレビュー中", true);
        } else {
            ended.set_value();
        }
    });
    ended.get_future().wait();
    return 0;
}
