#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/pipeline/linux/ModelGraph.h"

namespace mistvane {

// The network's last two operations when they are a transposed convolution to one channel
// whose kernel is its stride (each input pixel becomes its own block of output pixels) and a
// sigmoid, done in our code: this XNNPACK runs that convolution as a matrix product padded to
// 16 output channels, at a fifth of its rate elsewhere.
class MaskHead {
  public:
    // The head of the graph, if it ends so.
    static std::optional<MaskHead> find(const ModelGraph& graph);

    // The tensor the head reads: the output of the rest of the network.
    uint32_t input() const { return input_; }
    // The graph's last operations the head replaces.
    static constexpr size_t kOperations = 2;

    // x: [1, h, w, channels]; out: [1, h * kh, w * kw, 1].
    void run(const float* x, float* out) const;
    // One row of x (w × channels), to its kh rows of out.
    void runRow(const float* xRow, size_t row, float* out) const;

  private:
    MaskHead() = default;
    uint32_t input_ = 0;
    size_t batch_ = 1, h_ = 0, w_ = 0, channels_ = 0, kh_ = 0, kw_ = 0;
    std::vector<float> weights_;  // [kh][kw][channels]
    float bias_ = 0;
};

}  // namespace mistvane
