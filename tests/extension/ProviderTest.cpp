/*
 * Checks how the team is cut from a service name, and that a fresh Provider names its manufacturer
 * and connects.
 */
#include "extension/Provider.h"

#include <gtest/gtest.h>

namespace mistvane::extension {
namespace {

TEST(Provider, TeamIsTheFirstPieceOfTheServiceName) {
    // Leading dots are skipped, so "..X" gives "X", and a name of nothing but dots gives an empty
    // team.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABCDE12345.app.mistvane.Mistvane.Camera", "ABCDE12345"},
        {".ABCDE12345.app", "ABCDE12345"},
        {"..X", "X"},
        {"NODOTS", "NODOTS"},
        {"", ""},
        {"...", ""},
    };
    for (const auto& [name, team] : cases) {
        EXPECT_EQ(teamFromServiceName(name), team) << name;
    }
    EXPECT_EQ(Provider().manufacturer(), "Mistvane");
    EXPECT_TRUE(Provider().connect());
}

}  // namespace
}  // namespace mistvane::extension
