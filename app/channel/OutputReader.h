#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/channel/LineBuffer.h"

namespace mistvane::channel {

// Identity of one started child, chosen by the launcher; never reused within a run.
using ChildId = std::uint64_t;

// The launcher's reading of one child's standard output: chunks in, status and quit
// lines out, each tagged with the child it came from.
class OutputReader {
  public:
    using Deliver = std::function<void(ChildId child, std::string line)>;

    // Status texts are short phrases; anything longer is not a line of ours.
    static constexpr std::size_t kMaxLine = 64 * 1024;

    OutputReader(ChildId child, Deliver deliver);

    // Delivers each line completed by chunk, decoded as UTF-8 and filtered by passes().
    void feed(std::string_view chunk);
    // The output ended: an unterminated rest is dropped.
    void end();

    // Only "quit" and lines starting with the flag "0" or "1" are passed on.
    static bool passes(std::string_view line);

  private:
    ChildId child_;
    Deliver deliver_;
    LineBuffer buffer_{kMaxLine};
};

}  // namespace mistvane::channel
