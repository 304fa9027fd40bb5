/*
 * Sends messages to the systemd journal or to standard error. The choice is made once per process,
 * at the first message that gets past the verbose check, and then kept. A message the journal does
 * not accept falls through to standard error. All loggers share the verbose flag, the choice and
 * the lock on standard error.
 */
#include "common/Log.h"

#include <errno.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/Identifiers.h"

namespace mistvane {

namespace {

// Relaxed order is enough, as the flag guards no other data.
std::atomic<bool> verboseMode{false};

Log::Destination chosenDestination() {
    // Evaluated on the first call only, and C++ makes that thread-safe. Redirecting standard error
    // later changes nothing.
    static const Log::Destination chosen = Log::destination(
        ::isatty(STDERR_FILENO) == 1, ::access("/run/systemd/journal/socket", W_OK) == 0);
    return chosen;
}

std::mutex& stderrMutex() {
    // Built on first use, so a message written during static initialisation finds it ready.
    static std::mutex m;
    return m;
}

}  // namespace

Log::Log(std::string category) : category_(std::move(category)) {}

bool Log::verbose() {
    return verboseMode.load(std::memory_order_relaxed);
}

void Log::setVerbose(bool on) {
    verboseMode.store(on, std::memory_order_relaxed);
}

Log::Destination Log::destination(bool stderrIsTerminal, bool journalPresent) {
    return !stderrIsTerminal && journalPresent ? Destination::journal : Destination::standardError;
}

int Log::syslogPriority(Priority priority) {
    switch (priority) {
        case Priority::error:
            return LOG_ERR;
        case Priority::warning:
            return LOG_WARNING;
        case Priority::info:
            return LOG_INFO;
        case Priority::debug:
            return LOG_DEBUG;
    }
    return LOG_INFO;
}

std::string Log::line(std::string_view program, std::string_view category, Priority priority,
                      std::string_view text) {
    std::string out(program);
    out += " [";
    out += category;
    out += "] ";
    switch (priority) {
        case Priority::error:
            out += "error: ";
            break;
        case Priority::warning:
            out += "warning: ";
            break;
        case Priority::info:
            break;
        case Priority::debug:
            out += "debug: ";
            break;
    }
    out += text;
    out += '\n';
    return out;
}

void Log::write(Priority priority, std::string_view text) {
    if (priority == Priority::debug && !verbose()) {
        return;
    }
    if (chosenDestination() == Destination::journal) {
        // Copied to a string because %s needs a closing null, which a view does not promise. The
        // message text is a view too, so it goes in with its length through %.*s.
        const std::string subsystem(ids::kAppIdentifier);
        const int sent =
            sd_journal_send("MESSAGE=%.*s", static_cast<int>(text.size()), text.data(),
                            "PRIORITY=%d", syslogPriority(priority), "MISTVANE_SUBSYSTEM=%s",
                            subsystem.c_str(), "MISTVANE_CATEGORY=%s", category_.c_str(),
                            "SYSLOG_IDENTIFIER=%s", program_invocation_short_name, nullptr);
        if (sent >= 0) {
            return;
        }
    }
    // Formatted before the lock is taken, so that threads wait only for the write.
    const std::string out = line(program_invocation_short_name, category_, priority, text);
    std::lock_guard lock(stderrMutex());
    std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace mistvane
