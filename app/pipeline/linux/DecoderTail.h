#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/pipeline/linux/MaskHead.h"
#include "app/pipeline/linux/ModelGraph.h"

namespace mistvane {

// The network's last decoder block at full size, before its head, done row by row in our code
// (AVX2), where the graph (as rewriteForSpeed leaves it) ends so, with 16 channels:
//   r = resize ×2 (t);  a = skip + r;  s = sigmoid(W2 · relu(W1 · mean(a) + b1) + b2);
//   c = relu(conv 1×1 (skip · s + r));  e = c + relu(depthwise 3×3 (c));  head(e).
// XNNPACK runs each of these as a pass of its own over tensors larger than the core's L2
// cache (72 × 128 × 16 floats, 590 kB), about twenty in all; here skip is read twice, t once,
// and every other row stays in the cache.
class DecoderTail {
  public:
    // The tail that ends the graph just before the head; none where the graph ends otherwise
    // or the processor lacks AVX2 and FMA.
    static std::optional<DecoderTail> find(const ModelGraph& graph, const MaskHead& head);

    // The tensors the tail reads, both computed by the rest of the network.
    uint32_t low() const { return low_; }
    uint32_t skip() const { return skip_; }
    // The graph's operations it replaces, just before the head's.
    size_t operations() const { return operations_; }

    // low: [1, h/2, w/2, 16], skip: [1, h, w, 16]; out: the head's output.
    void run(const float* low, const float* skip, const MaskHead& head, float* out);

  private:
    DecoderTail() = default;
    void resizedRow(const float* low, size_t y, float* r);

    uint32_t low_ = 0, skip_ = 0;
    size_t operations_ = 0;
    size_t h_ = 0, w_ = 0, squeeze_ = 0;
    std::vector<float> se1_, seBias1_, se2_, seBias2_;  // [squeeze][16], [16][squeeze]
    std::vector<float> conv_, convBias_;                // [input][output]
    std::vector<float> depthwise_, depthwiseBias_;      // [ky][kx][16]
    // Rows: the vertical mix at the low size, a resized row, the convolution's input, three
    // convolved rows with a zero pixel either side, a zero row, and e.
    std::vector<float> mixed_, resized_, mixedInput_, ring_, zeros_, sum_;
};

}  // namespace mistvane
