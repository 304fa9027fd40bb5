#include "common/Log.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "common/Identifiers.h"

namespace mistvane {

namespace {
bool journalPresent() {
    static const bool present = access("/run/systemd/journal/socket", W_OK) == 0;
    return present;
}
std::mutex& stderrMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

Log::Log(std::string category) : category_(std::move(category)) {}

void Log::message(std::string_view text) {
    const int length = static_cast<int>(text.size());
    if (journalPresent()) {
        const std::string subsystem(ids::kAppIdentifier);
        sd_journal_send("MESSAGE=%.*s", length, text.data(), "PRIORITY=5", "MISTVANE_SUBSYSTEM=%s",
                        subsystem.c_str(), "MISTVANE_CATEGORY=%s", category_.c_str(),
                        "SYSLOG_IDENTIFIER=mistvane", nullptr);
        return;
    }
    std::lock_guard lock(stderrMutex());
    std::fprintf(stderr, "%.*s [%s] %.*s\n", static_cast<int>(ids::kAppIdentifier.size()),
                 ids::kAppIdentifier.data(), category_.c_str(), length, text.data());
}

}  // namespace mistvane
