/*
 * Runs serviceSocketPath() on a table of XDG_RUNTIME_DIR values and expects a path only for an
 * absolute directory, with trailing slashes trimmed.
 */
#include "common/Identifiers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mistvane::ids {
namespace {

TEST(Identifiers, SocketPathFollowsRuntimeDirectory) {
    struct Case {
        const char* runtime;
        std::optional<std::string> socket;
    };
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000/mistvane/camera.sock"},
        {"/run/user/1000//", "/run/user/1000/mistvane/camera.sock"},
        {"relative/dir", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.runtime) {
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        } else {
            // Null in the table means the variable is unset, which setenv cannot express; empty is
            // a separate case.
            unsetenv("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(serviceSocketPath(), c.socket) << (c.runtime ? c.runtime : "(unset)");
    }
}

}  // namespace
}  // namespace mistvane::ids
