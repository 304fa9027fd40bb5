/*
 * Prepares a private folder and opens the service's listening socket in it. The folder is made and
 * checked before the socket path is looked at, and a socket already there is probed before it is
 * removed. Each failure returns an empty descriptor and a text in `error`, which is left untouched
 * on success.
 */
#include "extension/ServiceSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mistvane::extension {

namespace p = protocol;

p::OwnedFd listenOnServiceSocket(const std::string& path, std::string& error) {
    const auto slash = path.rfind('/');
    // A path directly under the root, such as "/sock", is refused too. mkdir creates one level
    // only, so the parent of the folder must exist.
    if (slash == std::string::npos || slash == 0) {
        error = "socket path has no folder: " + path;
        return {};
    }
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return {};
    }
    // O_NOFOLLOW refuses a link in place of the folder. The owner and mode steps then work on this
    // descriptor, so they concern the very folder that was opened.
    p::OwnedFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dirFd || fstat(dirFd.get(), &st) != 0) {
        error = dir + " is not a folder of ours";
        return {};
    }
    if (st.st_uid != geteuid()) {
        error = dir + " belongs to another user";
        return {};
    }
    if ((st.st_mode & 0777) != 0700 && fchmod(dirFd.get(), 0700) != 0) {
        error = "cannot restrict " + dir + ": " + std::strerror(errno);
        return {};
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte must remain for the terminating zero, which the memcpy below copies along.
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return {};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = path + " exists and is not a socket";
            return {};
        }
        // The probe needs the listener's socket type, since connecting with another type fails
        // even when a service is alive.
        p::OwnedFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            error = "another camera service already listens on " + path;
            return {};
        }
        // Nobody answers: a leftover of a service that ended without cleaning up.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove stale " + path + ": " + std::strerror(errno);
            return {};
        }
    }
    p::OwnedFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    // bind creates the socket file under the umask, so 0777 becomes 0700 from the first moment.
    // The umask belongs to the whole process and is put back at once.
    const mode_t old = umask(0077);
    const int bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (bound != 0 || listen(fd.get(), 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

}  // namespace mistvane::extension
