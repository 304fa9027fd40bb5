// A client of the camera service that misbehaves on purpose, for the tests of the service
// under hostile clients. Prints one line per result on standard output.
//   test-hostile-client SOCKET idle N          N connections that never send a packet
//   test-hostile-client SOCKET hello-idle N    N connections that ask once, then stay silent
//   test-hostile-client SOCKET start           asks to start the sink stream; prints the status
//   test-hostile-client SOCKET register BYTES  registers a sealed memfd of BYTES; prints the status
//   test-hostile-client SOCKET handoff FD PROGRAM ARG...
//       connects, asks once, sends the connection over the Unix socket FD, then runs PROGRAM
// The idle modes print "ready N" once N connections are made, then run until killed.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/CameraObjects.h"
#include "common/CameraProtocol.h"

namespace p = mistvane::protocol;

namespace {

int connectTo(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

std::optional<p::Message> ask(int fd, const p::Message& m, int attached = -1) {
    if (!p::send(fd, m, attached)) {
        return std::nullopt;
    }
    // Notices of who reads may come first; the answer is the first other message.
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) {
            return std::nullopt;
        }
        p::Message reply;
        p::OwnedFd none;
        if (p::receive(fd, reply, none) != p::Received::message) {
            return std::nullopt;
        }
        if (!std::holds_alternative<p::Readers>(reply)) {
            return reply;
        }
    }
}

bool hello(int fd) {
    const p::PropertySize m{1,
                            {mistvane::cmio::kSystemObject, mistvane::cmio::kHardwareDevices,
                             mistvane::cmio::kScopeGlobal, 0}};
    return ask(fd, m).has_value();
}

int statusOf(const std::optional<p::Message>& reply) {
    const auto* s = reply ? std::get_if<p::StatusReply>(&*reply) : nullptr;
    return s != nullptr ? static_cast<int>(s->status) : -1;
}

[[noreturn]] void holdIdle(const std::vector<int>& fds) {
    std::printf("ready %zu\n", fds.size());
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: test-hostile-client SOCKET MODE ...\n");
        return 2;
    }
    const char* path = argv[1];
    const std::string mode = argv[2];
    if ((mode == "idle" || mode == "hello-idle") && argc == 4) {
        const int n = std::atoi(argv[3]);
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            const int fd = connectTo(path);
            if (fd < 0) {
                break;
            }
            if (mode == "hello-idle" && !hello(fd)) {
                close(fd);
                continue;
            }
            fds.push_back(fd);
        }
        holdIdle(fds);
    }
    const int fd = connectTo(path);
    if (fd < 0) {
        std::printf("cannot connect\n");
        return 1;
    }
    if (mode == "start") {
        std::printf("%d\n", statusOf(ask(fd, p::StartStream{7, 2, 4})));
        return 0;
    }
    if (mode == "register" && argc == 4) {
        const auto bytes = std::strtoull(argv[3], nullptr, 10);
        const int memory = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memory < 0 || ftruncate(memory, static_cast<off_t>(bytes)) != 0 ||
            fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
            std::printf("cannot make the memfd\n");
            return 1;
        }
        std::printf("%d\n", statusOf(ask(fd, p::RegisterBuffer{8, 1, 1920, 1080, 7680, 0x42475241},
                                         memory)));
        return 0;
    }
    if (mode == "handoff" && argc >= 5) {
        const int to = std::atoi(argv[3]);
        if (!hello(fd)) {
            return 1;
        }
        // The connection travels to whoever holds the other end of `to`.
        const char tag = 'c';
        iovec iov{const_cast<char*>(&tag), 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        if (sendmsg(to, &msg, 0) != 1) {
            return 1;
        }
        close(fd);
        close(to);
        execv(argv[4], argv + 4);
        return 127;
    }
    std::fprintf(stderr, "test-hostile-client: unknown mode %s\n", mode.c_str());
    return 2;
}
