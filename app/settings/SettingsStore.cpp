/*
 * Keeps settings as byte strings, either one file per key in a folder or in a map. For files, a
 * key must first pass pathFor(), which yields a path only for a plain name. Reading then accepts
 * just a regular file of limited size, and writing fills a temporary file that is renamed over the
 * old one. The boolean helpers sit on the virtual read() and write(), so they work with either
 * store.
 */
#include "app/settings/SettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mistvane {

namespace {

// Keys become file names: only plain names, never a path.
bool validKey(std::string_view key) {
    // Refusing a leading dot rules out "." and ".." as well as hidden names; the loop below
    // refuses the slash.
    if (key.empty() || key.size() > 64 || key.front() == '.') {
        return false;
    }
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Starts at 1 so that the leading slash of an absolute path is not taken for a part: "/a/b"
    // creates "/a", then "/a/b".
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the final path must
    // still prove to be a directory.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write() may take fewer bytes than offered; dropping the part taken lets the next round
        // continue from there.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<bool> SettingsStore::readBool(std::string_view key) const {
    auto bytes = read(key);
    if (!bytes) {
        return std::nullopt;
    }
    if (*bytes == "true") {
        return true;
    }
    if (*bytes == "false") {
        return false;
    }
    // Other content, such as "True" or "true" followed by a newline, counts as absent, so the
    // caller can fall back to its default.
    return std::nullopt;
}

bool SettingsStore::writeBool(std::string_view key, bool value) {
    return write(key, value ? "true" : "false");
}

FileSettingsStore::FileSettingsStore(std::string directory) : directory_(std::move(directory)) {}

std::string FileSettingsStore::defaultDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path is accepted; a relative one would make the settings folder depend on
    // the working directory.
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/mistvane";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    return std::string(home != nullptr ? home : "") + "/.config/mistvane";
}

std::optional<std::string> FileSettingsStore::pathFor(std::string_view key) const {
    if (!validKey(key) || directory_.empty()) {
        return std::nullopt;
    }
    return directory_ + "/" + std::string(key);
}

std::optional<std::string> FileSettingsStore::read(std::string_view key) const {
    const auto path = pathFor(key);
    if (!path) {
        return std::nullopt;
    }
    // O_NOFOLLOW refuses a symbolic link in the key's place. O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the regular-file test below then turns away.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> result;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kMaxValueBytes) {
        std::string bytes;
        char buffer[16384];
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The size from fstat() is only a snapshot, so the limit is checked again in case the
            // file grows while being read. Testing n < 0 first keeps -1 from being cast to a huge
            // size.
            if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxValueBytes) {
                ok = false;
                break;
            }
            if (n == 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        if (ok) {
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

bool FileSettingsStore::write(std::string_view key, std::string_view bytes) {
    const auto path = pathFor(key);
    if (!path || !makeDirectories(directory_)) {
        return false;
    }
    // The temporary file lies beside its target because rename() replaces atomically only within
    // one file system. mkostemp() writes the chosen name into this string, which the rename and
    // the unlink then use.
    std::string temp = *path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even when writing has failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path->c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new value is in place, so failing to open or sync the folder does not turn the
    // result into false.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::optional<std::string> MemorySettingsStore::read(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool MemorySettingsStore::write(std::string_view key, std::string_view bytes) {
    if (failWrites) {
        return false;
    }
    values_.insert_or_assign(std::string(key), std::string(bytes));
    return true;
}

}  // namespace mistvane
