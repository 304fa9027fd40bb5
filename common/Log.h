#pragma once

#include <string>
#include <string_view>

namespace mistvane {

// One category of the product's log (subsystem = the app identifier). A person at a terminal
// reads it on standard error; otherwise it goes to the systemd journal when its socket exists,
// and to standard error when there is none. Thread-safe.
class Log {
  public:
    // What a message means; the journal and `journalctl -p` see them as syslog priorities.
    enum class Priority { error, warning, info, debug };
    enum class Destination { standardError, journal };

    explicit Log(std::string category);
    virtual ~Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    const std::string& category() const { return category_; }

    void error(std::string_view text) { write(Priority::error, text); }
    void warning(std::string_view text) { write(Priority::warning, text); }
    // An ordinary event of the product's life.
    void message(std::string_view text) { write(Priority::info, text); }
    // Per-frame detail, written only in verbose mode. Callers that format a text first check
    // verbose(), so that a frame costs nothing otherwise.
    void detail(std::string_view text) {
        if (verbose()) {
            write(Priority::debug, text);
        }
    }

    // Every message ends here.
    virtual void write(Priority priority, std::string_view text);

    // Process-wide: --verbose.
    static bool verbose();
    static void setVerbose(bool on);

    // Where messages go: standard error for a terminal, else the journal when it is there.
    static Destination destination(bool stderrIsTerminal, bool journalPresent);
    // The syslog priority of the journal entry (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG).
    static int syslogPriority(Priority priority);
    // The standard-error form of one message: "program [category] warning: text".
    static std::string line(std::string_view program, std::string_view category, Priority priority,
                            std::string_view text);

  private:
    std::string category_;
};

}  // namespace mistvane
