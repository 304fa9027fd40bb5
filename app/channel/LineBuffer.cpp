/*
 * Cuts chunks at line feeds, keeping only an unfinished line between calls. The view handed to
 * emit is valid only during that call.
 */
#include "app/channel/LineBuffer.h"

namespace mistvane::channel {

void LineBuffer::append(std::string_view bytes, const Emit& emit) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        if (!overlong_) {
            // With a limit of 256, 200 pending bytes and a piece of 60 make 260: the line is
            // dropped, and overlong_ discards its remaining pieces until the next line feed.
            if (pending_.size() + piece.size() > maxLine_) {
                overlong_ = true;
                pending_.clear();
            } else if (end != std::string_view::npos && pending_.empty()) {
                emit(piece);
            } else {
                pending_.append(piece);
                if (end != std::string_view::npos) {
                    emit(pending_);
                    pending_.clear();
                }
            }
        }
        if (end == std::string_view::npos) {
            return;
        }
        overlong_ = false;
        bytes.remove_prefix(end + 1);
    }
}

void LineBuffer::clear() {
    pending_.clear();
    overlong_ = false;
}

}  // namespace mistvane::channel
