/*
 * Builds the service's socket path from the runtime directory in the environment, read anew on
 * each call, and passes on its absence.
 */
#include "common/Identifiers.h"

#include <cstdlib>

namespace mistvane::ids {

std::optional<std::string> serviceDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return std::nullopt;
    }
    std::string dir(runtime);
    // '/run/user/1000/' becomes '/run/user/1000'; a lone '/' stays.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir + "/mistvane";
}

std::optional<std::string> serviceSocketPath() {
    auto dir = serviceDirectory();
    if (!dir) {
        return std::nullopt;
    }
    return *dir + "/camera.sock";
}

}  // namespace mistvane::ids
