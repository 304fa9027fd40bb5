/*
 * Passes each chunk through the line buffer, then decodes, filters and delivers whole lines.
 * Decoding waits for the full line, so a character split between two chunks stays intact.
 */
#include "app/channel/OutputReader.h"

#include <utility>

#include "app/channel/Utf8.h"

namespace mistvane::channel {

OutputReader::OutputReader(ChildId child, Deliver deliver)
    : child_(child), deliver_(std::move(deliver)) {}

void OutputReader::feed(std::string_view chunk) {
    buffer_.append(chunk, [this](std::string_view bytes) {
        auto line = decodeUtf8Lossy(bytes);
        if (passes(line)) {
            deliver_(child_, std::move(line));
        }
    });
}

void OutputReader::end() {
    buffer_.clear();
}

// "1Ready" passes; "quit now" and an empty line do not.
bool OutputReader::passes(std::string_view line) {
    return line == "quit" || line.starts_with('0') || line.starts_with('1');
}

}  // namespace mistvane::channel
