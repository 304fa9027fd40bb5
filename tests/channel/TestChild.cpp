// Plays the video process's end of the channel for the channel tests:
//   lines CHUNK...       writes each chunk as is, pausing between them, then exits 0
//   status TOKEN...      "quit" writes the quit line, else flag + text through StatusWriter
//   commands             reads commands: "1preview" per preview, "0end" at end of input
//   flood N              one line of N bytes after the flag "1", then "0after"
//   garbage SEED N       N pseudo-random bytes, then a line "0end"
//   fds                  one line "0" followed by its open descriptors, comma-separated
//   exit CODE            exits at once with CODE, without reading its input
//   kill                 ends itself with SIGKILL
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "app/channel/CommandReader.h"
#include "app/channel/StatusWriter.h"

namespace {

using namespace mistvane::channel;

void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n <= 0) {
            std::exit(2);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int commands() {
    std::promise<void> ended;
    CommandReader reader(STDIN_FILENO, [&](Command c) {
        if (c == Command::preview) {
            writeAll("1preview\n");
        } else {
            writeAll("0end\n");
            ended.set_value();
        }
    });
    ended.get_future().wait();
    return 0;
}

std::string openDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) {
            continue;
        }
        list += (list.empty() ? "" : ",") + name;
    }
    ::closedir(dir);
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    const std::string_view mode = argv[1];
    if (mode == "lines") {
        for (int i = 2; i < argc; ++i) {
            writeAll(argv[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    if (mode == "status") {
        StatusWriter writer(STDOUT_FILENO);
        for (int i = 2; i < argc; ++i) {
            const std::string_view token = argv[i];
            const bool ok = token == "quit" ? writer.writeQuit()
                                            : writer.write(token.substr(1), token[0] == '1');
            if (!ok) {
                return 2;
            }
        }
        return 0;
    }
    if (mode == "commands") {
        return commands();
    }
    if (mode == "flood" && argc == 3) {
        writeAll("1" + std::string(std::stoul(argv[2]), 'x') + "\n0after\n");
        return 0;
    }
    if (mode == "garbage" && argc == 4) {
        std::mt19937 random(static_cast<unsigned>(std::stoul(argv[2])));
        std::string bytes(std::stoul(argv[3]), '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random() % 256);
        }
        writeAll(bytes + "\n0end\n");
        return 0;
    }
    if (mode == "fds") {
        writeAll("0" + openDescriptors() + "\n");
        return 0;
    }
    if (mode == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    }
    if (mode == "kill") {
        std::raise(SIGKILL);
    }
    return 64;
}
