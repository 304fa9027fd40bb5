#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mistvane::channel {

// Splits a byte stream that arrives in arbitrary chunks into lines ended by a line feed.
// A line longer than the limit is dropped whole, so a peer that never sends a line feed
// cannot make the buffer grow without bound.
class LineBuffer {
  public:
    using Emit = std::function<void(std::string_view line)>;

    explicit LineBuffer(std::size_t maxLine) : maxLine_(maxLine) {}

    // Emits every line completed by bytes, in order, without its line feed.
    void append(std::string_view bytes, const Emit& emit);
    // Drops the unterminated rest.
    void clear();

  private:
    std::size_t maxLine_;
    std::string pending_;
    bool overlong_ = false;
};

}  // namespace mistvane::channel
