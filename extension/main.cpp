// mistvane-camera: publishes the virtual camera to applications (PipeWire, v4l2loopback) and
// takes the app's frames over its Unix socket.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/CommandLine.h"
#include "common/Identifiers.h"
#include "common/Log.h"
#include "extension/Camera.h"
#include "extension/EventLoop.h"
#include "extension/ExtensionHost.h"
#include "extension/PipeWireOutput.h"
#include "extension/Provider.h"
#include "extension/ServiceInfo.h"
#include "extension/WriterCheck.h"
#include "extension/v4l2/LinuxV4l2OutputKernel.h"
#include "extension/v4l2/V4l2Output.h"

using namespace mistvane;
using namespace mistvane::extension;

namespace {

// A listening socket handed over by systemd socket activation, or -1.
int activatedSocket() {
    // LISTEN_PID names the process the sockets are meant for, so variables merely inherited from a
    // parent are ignored when the number differs from this pid. Exactly one descriptor is
    // accepted: with LISTEN_FDS at 2 the result is -1 and main binds its own socket.
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid() ||
        std::strtol(fds, nullptr, 10) != 1) {
        return -1;
    }
    // Child processes inherit the environment, so the variables go once they are used. The
    // pointers from getenv above must not be read after this.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // By the activation protocol, passed descriptors begin at 3, right after stdin, stdout and
    // stderr.
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string defaultWriter = std::string(
                                          "the app executable allowed to write frames "
                                          "(default ") +
                                      kServiceInfoWriterExecutable + ")";
    CommandLine line("mistvane-camera", "[OPTION]...",
                     "The Mistvane camera service: publishes the virtual camera \"Mistvane\" to "
                     "apps (PipeWire,\nv4l2loopback) and takes the app's frames over its socket.",
                     {
                         {"--writer", "PATH", defaultWriter},
                         {"--v4l2-format", "yuyv|i420",
                          "pixel layout of the v4l2loopback camera (default yuyv)"},
                         {"--verbose", "", "log per-frame details"},
                     });
    // A value here means the process ends at once with that exit code, before any signal, thread
    // or socket is set up.
    if (const auto exit = line.finish(line.parse(argc, argv))) {
        return *exit;
    }
    const std::string writer = line.value("--writer").value_or(kServiceInfoWriterExecutable);
    const std::string format = line.value("--v4l2-format").value_or("yuyv");
    // LoopbackFormat also has NV12, but this option does not offer it. Rejecting everything else
    // here lets the choice below treat whatever is not i420 as YUYV.
    if (format != "yuyv" && format != "i420") {
        std::fprintf(stderr,
                     "mistvane-camera: --v4l2-format takes yuyv or i420, not '%s'\n"
                     "Try 'mistvane-camera --help' for more information.\n",
                     format.c_str());
        return 2;
    }
    const v4l2::LoopbackFormat v4l2Format =
        format == "i420" ? v4l2::LoopbackFormat::I420 : v4l2::LoopbackFormat::YUYV;
    Log::setVerbose(line.has("--verbose"));
    // Writing to a socket whose peer has gone would kill the process by default; with the signal
    // ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread exists (PipeWire starts some), so only the signalfd sees them.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    Log log("extension");
    const std::string team = teamFromServiceName(serviceName());

    EventLoop loop;
    if (!loop.valid()) {
        std::fprintf(stderr, "mistvane-camera: cannot create the event loop\n");
        return 1;
    }
    LoopQueue queue(loop);
    ExecutableCheck check(writer, getuid());
    // The first callback runs the full check of a client, the second judges its executable and may
    // answer later through `done`. Both capture by reference, so team, check and log are declared
    // before the camera and outlive it.
    WriterPolicy policy{
        team, [&](const Client& client) { return signedNivette(client, team, check, log); },
        [&](Client& client, ExecutableCheck::Done done) {
            return check.identify(client, std::move(done));
        }};
    auto camera = Camera::create(queue, log, std::move(policy));
    ExtensionHost host(loop, queue, log, *camera);

    // Stays empty when the socket was handed over: its file then belongs to whoever made it, and
    // the removal at the end is skipped.
    std::string socketPath;
    protocol::OwnedFd listener(activatedSocket());
    if (!listener) {
        const auto path = ids::serviceSocketPath();
        if (!path) {
            std::fprintf(stderr, "mistvane-camera: XDG_RUNTIME_DIR is not set\n");
            return 1;
        }
        std::string error;
        listener = listenOnServiceSocket(*path, error);
        if (!listener) {
            std::fprintf(stderr, "mistvane-camera: %s\n", error.c_str());
            return 1;
        }
        socketPath = *path;
    }
    // Device and inode of the socket file are noted right after binding, for the comparison at
    // exit.
    struct stat bound {};
    if (!socketPath.empty()) {
        stat(socketPath.c_str(), &bound);
    }
    if (!host.serve(std::move(listener))) {
        std::fprintf(stderr, "mistvane-camera: cannot serve the socket\n");
        return 1;
    }
    host.addOutput(std::make_unique<PipeWireOutput>(loop, log));
    auto loopback = std::make_unique<v4l2::V4l2Output>(
        loop, std::make_unique<v4l2::LinuxV4l2OutputKernel>(), v4l2Format,
        [&log](std::string_view text) { log.message(text); });
    // The reference is taken before the pointer moves into the host. The object itself stays at
    // the same address, so start() can still be called on it once the host owns it.
    v4l2::V4l2Output& v4l2Output = *loopback;
    if (Log::verbose()) {
        v4l2Output.setDetailLog([&log](std::string_view text) { log.detail(text); });
    }
    host.addOutput(std::move(loopback));
    v4l2Output.start();

    // Takes the same mask that was blocked above: a signal left unblocked would be delivered the
    // usual way and end the process before the cleanup below.
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    loop.addFd(sfd, EPOLLIN, [&](std::uint32_t) { loop.quit(0); });

    const int code = loop.run();
    // Remove the socket only while it is still the one this process made.
    struct stat now {};
    // Another instance may have put its own socket at this path meanwhile, and unlinking that
    // would make it unreachable. Inode numbers are unique only within one filesystem, so the
    // device is compared too.
    if (!socketPath.empty() && stat(socketPath.c_str(), &now) == 0 && now.st_ino == bound.st_ino &&
        now.st_dev == bound.st_dev) {
        unlink(socketPath.c_str());
    }
    return code;
}
