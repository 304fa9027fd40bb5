#include "extension/WriterCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace mistvane::extension {
namespace {

// The writer must be the service's user in every one of its four uids: a process that kept
// a saved or filesystem uid of another user could become that user again.
TEST(WriterCheck, AllFourUidsOfTheStatusMustBeTheServicesOwn) {
    constexpr uid_t kOwn = 1000;
    const std::string head = "Name:\tmistvane\nUmask:\t0022\nState:\tS (sleeping)\n";
    const std::string tail = "\nGid:\t1000\t1000\t1000\t1000\n";
    struct Case {
        const char* what;
        std::string status;
        bool accepted;
    };
    const Case cases[] = {
        {"all four ours", head + "Uid:\t1000\t1000\t1000\t1000" + tail, true},
        {"real uid another's", head + "Uid:\t1001\t1000\t1000\t1000" + tail, false},
        {"effective uid another's", head + "Uid:\t1000\t0\t1000\t1000" + tail, false},
        {"saved uid another's", head + "Uid:\t1000\t1000\t0\t1000" + tail, false},
        {"filesystem uid another's", head + "Uid:\t1000\t1000\t1000\t1001" + tail, false},
        {"only three uids", head + "Uid:\t1000\t1000\t1000" + tail, false},
        {"no Uid line", head + "Gid:\t1000\t1000\t1000\t1000\n", false},
        {"a number that is not one", head + "Uid:\t1000\t1000\t1000\tx" + tail, false},
        {"a uid beyond any uid", head + "Uid:\t1000\t1000\t1000\t99999999999999999999" + tail,
         false},
        {"a uid that is ours only in 32 bits", head + "Uid:\t1000\t1000\t1000\t4294968296" + tail,
         false},
        // The kernel escapes a newline in the process name, so a name cannot forge the line.
        {"forged in the name", "Name:\tx\\nUid:\t1000\t1000\t1000\t1000\nUid:\t0\t0\t0\t0" + tail,
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allUidsAre(c.status, kOwn), c.accepted) << c.what;
    }
}

}  // namespace
}  // namespace mistvane::extension
