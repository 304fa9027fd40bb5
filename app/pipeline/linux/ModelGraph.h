#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A float network as read from a model file: tensors in NHWC order and operations in execution
// order. Both the fast runtime and the plain reference evaluate exactly this description.
namespace mistvane {

struct GraphTensor {
    std::vector<size_t> shape;
    // Constant weights converted to float32 once at load. Shared so that a runtime built from
    // the graph keeps them alive for as long as it runs.
    std::shared_ptr<const std::vector<float>> constant;

    size_t elements() const {
        size_t n = 1;
        for (size_t d : shape)
            n *= d;
        return n;
    }
};

enum class GraphOp {
    Conv2d,           // inputs: data, filter [O,KH,KW,I], bias [O]
    DepthwiseConv2d,  // inputs: data, filter [1,KH,KW,C*M], bias [C*M]
    TransposeConv2d,  // inputs: data, filter [O,KH,KW,I], bias [O]
    Add,
    Mul,
    Relu,
    HardSwish,
    Logistic,
    GlobalMean,      // mean over height and width, dimensions kept: [N,1,1,C]
    ResizeBilinear,  // to outHeight x outWidth
};

enum class GraphActivation { None, Relu, Relu6, ReluN1To1 };

struct GraphOperation {
    GraphOp op = GraphOp::Add;
    std::vector<uint32_t> inputs;
    uint32_t output = 0;
    GraphActivation activation = GraphActivation::None;
    // Convolutions.
    uint32_t strideH = 1, strideW = 1;
    uint32_t dilationH = 1, dilationW = 1;
    uint32_t depthMultiplier = 1;
    bool samePadding = false;
    // Transposed convolution: padding of the output and extra rows/columns at its end.
    uint32_t padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
    uint32_t adjustH = 0, adjustW = 0;
    // Resize.
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

struct ModelGraph {
    std::vector<GraphTensor> tensors;
    std::vector<GraphOperation> operations;
    uint32_t input = 0;
    uint32_t output = 0;
};

// The operations that read `tensor`, in execution order.
inline std::vector<size_t> readersOf(const ModelGraph& g, uint32_t tensor) {
    std::vector<size_t> r;
    for (size_t i = 0; i < g.operations.size(); ++i)
        for (uint32_t x : g.operations[i].inputs)
            if (x == tensor) {
                r.push_back(i);
                break;
            }
    return r;
}

}  // namespace mistvane
