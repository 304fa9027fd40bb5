#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/pipeline/linux/ModelGraph.h"

namespace mistvane {

// The network's first full-size block, done row by row in our code (AVX2), where the graph
// starts so from a 3-channel picture:
//   skip = hardswish(conv 3×3 stride 2 → 16 (input));
//   out = relu(depthwise 3×3 stride 2 (relu(conv 1×1 (skip)))).
// XNNPACK runs each as a pass of its own over 72 × 128 × 16 floats (590 kB, more than the
// core's L2); here the picture is read once, skip written once (the decoder's last block reads
// it) and the rest stays in the cache.
class NetworkStem {
  public:
    // The stem that starts the graph; none where it starts otherwise, where anything but the
    // decoder's last block (from `tailFirst` on) reads skip, or without AVX2 and FMA.
    static std::optional<NetworkStem> find(const ModelGraph& graph, size_t tailFirst);

    // The stem's output (the rest of the network's input) and skip.
    uint32_t output() const { return output_; }
    uint32_t skip() const { return skip_; }
    // The graph's first operations it replaces.
    static constexpr size_t kOperations = 6;

    // input: [1, h, w, 3]; skip: [1, h/2, w/2, 16]; out: [1, h/4, w/4, 16].
    void run(const float* input, float* skip, float* out);

  private:
    NetworkStem() = default;

    uint32_t output_ = 0, skip_ = 0;
    size_t h_ = 0, w_ = 0;                          // the picture's
    std::vector<float> first_, firstBias_;          // [ky][kx][channel][16]
    std::vector<float> conv_, convBias_;            // [input][output]
    std::vector<float> depthwise_, depthwiseBias_;  // [ky][kx][16]
    // Three convolved rows with a zero pixel after them, a zero row, the picture's last
    // columns with zeros after them, and a zero picture row.
    std::vector<float> ring_, zeros_, edge_, blank_;
};

}  // namespace mistvane
