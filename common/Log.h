#pragma once

#include <string>
#include <string_view>

namespace mistvane {

// One category of the product's log (subsystem = the app identifier): the systemd journal
// when its socket exists, else one line per message on standard error. Thread-safe.
class Log {
  public:
    explicit Log(std::string category);
    virtual ~Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    const std::string& category() const { return category_; }
    // Writes one message at default level.
    virtual void message(std::string_view text);

  private:
    std::string category_;
};

}  // namespace mistvane
