#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/linux/ModelGraph.h"

struct xnn_runtime;
struct pthreadpool;

namespace mistvane {

class DecoderTail;
class MaskHead;
class NetworkStem;

// A ModelGraph compiled into an XNNPACK runtime. The input and output tensors are buffers of
// this object, bound once, so one inference is fill input(), run(), read output().
class XnnpackNetwork {
  public:
    // How the graph is run: rewritten into operations XNNPACK runs faster and its last
    // operations in our code (the same network but for float rounding: ModelGraphRewrite.h,
    // MaskHead.h), or as read and all in XNNPACK, to compare with.
    enum class Formulation { Faster, AsRead };

    // threads <= 1 runs on the caller's thread; more uses a pool of that many workers.
    static std::unique_ptr<XnnpackNetwork> create(const ModelGraph& graph, size_t threads,
                                                  std::string& error,
                                                  Formulation formulation = Formulation::Faster);
    ~XnnpackNetwork();
    XnnpackNetwork(const XnnpackNetwork&) = delete;
    XnnpackNetwork& operator=(const XnnpackNetwork&) = delete;

    float* input() { return input_.data(); }
    const float* output() const { return output_.data(); }

    bool run();

  private:
    XnnpackNetwork() = default;

    // The runtime reads the weights in place: they stay alive for as long as it does.
    std::vector<std::shared_ptr<const std::vector<float>>> weights_;
    std::vector<float> input_, output_;
    // The network's first and last operations in our code: the stem writes what XNNPACK reads
    // (networkInput_) and skip_; head and tail read what XNNPACK leaves in headInput_ (and
    // skip_, for the tail).
    std::unique_ptr<NetworkStem> stem_;
    std::unique_ptr<MaskHead> head_;
    std::unique_ptr<DecoderTail> tail_;
    std::vector<float> headInput_, skip_;
    // What XNNPACK reads where it is not input_: the stem's output, or the input widened to
    // four channels where the graph was padded so.
    std::vector<float> networkInput_;
    pthreadpool* pool_ = nullptr;
    xnn_runtime* runtime_ = nullptr;
};

}  // namespace mistvane
