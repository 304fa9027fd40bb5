/*
 * Checks where log output goes, how a priority becomes a syslog level and a line of text, and
 * which calls get as far as write(). The first two tests drive static functions from tables and
 * need no Log object; the third overrides write() and reads back what it kept.
 */
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "common/Log.h"

namespace mistvane {
namespace {

TEST(Log, StandardErrorForATerminalElseTheJournalWhereItIs) {
    using D = Log::Destination;
    struct Case {
        bool terminal;
        bool journal;
        D destination;
    };
    // A terminal wins even where the journal is present, and standard error is also the fallback
    // when neither is.
    const Case cases[] = {
        {true, true, D::standardError},
        {true, false, D::standardError},
        {false, true, D::journal},
        {false, false, D::standardError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Log::destination(c.terminal, c.journal), c.destination)
            << c.terminal << c.journal;
    }
}

TEST(Log, PrioritiesAndTheirLines) {
    using P = Log::Priority;
    struct Case {
        P priority;
        int syslog;
        const char* line;
    };
    const Case cases[] = {
        {P::error, LOG_ERR, "mistvane [video] error: it broke\n"},
        {P::warning, LOG_WARNING, "mistvane [video] warning: it broke\n"},
        {P::info, LOG_INFO, "mistvane [video] it broke\n"},
        {P::debug, LOG_DEBUG, "mistvane [video] debug: it broke\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Log::syslogPriority(c.priority), c.syslog);
        EXPECT_EQ(Log::line("mistvane", "video", c.priority, "it broke"), c.line);
    }
}

struct Recording final : Log {
    Recording() : Log("video") {}
    void write(Priority priority, std::string_view text) override {
        // The text is copied into a string because the view need not stay valid after the call.
        lines.emplace_back(priority, text);
    }
    std::vector<std::pair<Priority, std::string>> lines;
};

TEST(Log, EachCallKeepsItsPriorityAndDetailsNeedVerbose) {
    Recording log;
    log.error("e");
    log.warning("w");
    log.message("i");
    log.detail("d");
    using P = Log::Priority;
    EXPECT_EQ(log.lines, (std::vector<std::pair<P, std::string>>{
                             {P::error, "e"}, {P::warning, "w"}, {P::info, "i"}}));
    // Verbosity is shared by the class, so it is switched off again before the assertion below can
    // leave the test early.
    Log::setVerbose(true);
    log.detail("d");
    Log::setVerbose(false);
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines.back(), (std::pair<P, std::string>{P::debug, "d"}));
}

}  // namespace
}  // namespace mistvane
