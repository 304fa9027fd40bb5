#pragma once

#include <optional>

namespace mistvane {

// Decides which camera frames are rendered: at the motion step's rate, and at no more than 15
// per second while only the preview window consumes frames. A value: copy it, replace it with
// a fresh one to forget the last accepted frame.
struct PreviewCadence {
    // Time of the last accepted frame, in seconds.
    std::optional<double> last;

    // Whether the frame at `now` is rendered; updates `last`. `fps` is the motion step's rate.
    bool accepts(double now, bool previewOnly, double fps = 30);
};

}  // namespace mistvane
