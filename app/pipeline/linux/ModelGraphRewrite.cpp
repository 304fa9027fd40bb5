/*
 * Turns a network description into an equivalent one that is cheaper to run. rewriteForSpeed works
 * on a copy, first moving pointwise convolutions ahead of resizes, then splitting channel scales
 * in two; padInputChannels is a separate step that changes the caller's graph in place. Tensors
 * are only appended, so existing indices stay valid, and operations are swapped or inserted so
 * that new tensors are written before they are read.
 */
#include "app/pipeline/linux/ModelGraphRewrite.h"

#include <algorithm>
#include <utility>

namespace mistvane {

namespace {

// Appending can move g.tensors and so end any reference into it; callers take the sizes they need
// beforehand.
uint32_t addTensor(ModelGraph& g, std::vector<size_t> shape) {
    g.tensors.push_back(GraphTensor{std::move(shape), nullptr});
    return uint32_t(g.tensors.size() - 1);
}

// An activation would rule the swap out: it is not linear, so applying it before interpolation
// gives other values than after.
bool pointwiseLinear(const ModelGraph& g, const GraphOperation& op) {
    if (op.op != GraphOp::Conv2d || op.activation != GraphActivation::None)
        return false;
    const auto& w = g.tensors[op.inputs[1]].shape;
    return w.size() == 4 && w[1] == 1 && w[2] == 1 && op.strideH == 1 && op.strideW == 1;
}

// Resize → 1 × 1 convolution becomes convolution → resize.
void convolveBeforeResize(ModelGraph& g) {
    for (size_t i = 0; i < g.operations.size(); ++i) {
        if (g.operations[i].op != GraphOp::ResizeBilinear)
            continue;
        const uint32_t y = g.operations[i].output;
        const auto r = readersOf(g, y);
        // The resize's output is no longer written after the swap, so the convolution must be its
        // sole reader and it can't be the graph's result.
        if (y == g.output || r.size() != 1 || !pointwiseLinear(g, g.operations[r[0]]))
            continue;
        const auto& reader = g.operations[r[0]].inputs;
        if (reader[0] != y || reader[1] == y || (reader.size() > 2 && reader[2] == y))
            continue;
        GraphOperation resize = g.operations[i], conv = g.operations[r[0]];
        const auto& x = g.tensors[resize.inputs[0]].shape;
        // The convolution's output at the size before the resize: for 16×16×64 resized to 32×32
        // and convolved to 8 channels, this is 16×16×8, a quarter of the pixels.
        const uint32_t t = addTensor(g, {x[0], x[1], x[2], g.tensors[conv.output].shape[3]});
        resize.inputs[0] = t;
        resize.output = conv.output;
        conv.inputs[0] = g.operations[i].inputs[0];
        conv.output = t;
        // The two trade places, so the final output is still written at its old position. The loop
        // meets the resize again there and can move a further convolution ahead of it.
        g.operations[i] = conv;
        g.operations[r[0]] = resize;
    }
}

// x [1,H,W,C] · s [1,1,1,C] becomes x · (s · ones [1,1,W,C]).
void spreadChannelScales(ModelGraph& g) {
    for (size_t i = 0; i < g.operations.size(); ++i) {
        GraphOperation& op = g.operations[i];
        if (op.op != GraphOp::Mul || op.inputs.size() != 2)
            continue;
        const auto& a = g.tensors[op.inputs[0]].shape;
        const auto& b = g.tensors[op.inputs[1]].shape;
        if (a.size() != 4 || b.size() != 4)
            continue;
        // A width above 1 is required, since there is otherwise no row to spread over.
        const bool scaleSecond = b[0] == 1 && b[1] == 1 && b[2] == 1 && a[2] > 1 && a[3] == b[3];
        const bool scaleFirst = a[0] == 1 && a[1] == 1 && a[2] == 1 && b[2] > 1 && a[3] == b[3];
        if (!scaleSecond && !scaleFirst)
            continue;
        const uint32_t scale = scaleSecond ? op.inputs[1] : op.inputs[0];
        const size_t w = scaleSecond ? a[2] : b[2], c = b[3];
        const uint32_t ones = addTensor(g, {1, 1, w, c});
        g.tensors[ones].constant = std::make_shared<const std::vector<float>>(w * c, 1.0f);
        const uint32_t spread = addTensor(g, {1, 1, w, c});
        (scaleSecond ? op.inputs[1] : op.inputs[0]) = spread;
        GraphOperation m;
        m.op = GraphOp::Mul;
        m.inputs = {scale, ones};
        m.output = spread;
        // The new product must precede the one that reads spread. The insertion invalidates op, so
        // its input had to be changed before this.
        g.operations.insert(g.operations.begin() + std::ptrdiff_t(i), m);
        ++i;
    }
}

}  // namespace

bool padInputChannels(ModelGraph& g) {
    constexpr size_t kFrom = 3, kTo = 4;
    const auto& x = g.tensors[g.input].shape;
    if (x.size() != 4 || x[3] != kFrom)
        return false;
    const auto r = readersOf(g, g.input);
    if (r.empty() || g.input == g.output)
        return false;
    // All readers are checked before the first change, so a refusal leaves the graph as it was.
    for (size_t i : r) {
        const GraphOperation& op = g.operations[i];
        if (op.op != GraphOp::Conv2d || op.inputs[0] != g.input || op.inputs[1] == g.input ||
            (op.inputs.size() > 2 && op.inputs[2] == g.input) || !g.tensors[op.inputs[1]].constant)
            return false;
    }
    g.tensors[g.input].shape[3] = kTo;
    for (size_t i : r) {
        // Each reader gets a filter of its own: [O,KH,KW,3] → [O,KH,KW,4].
        const GraphTensor& f = g.tensors[g.operations[i].inputs[1]];
        std::vector<size_t> shape = f.shape;
        shape[3] = kTo;
        // A [16,3,3,3] filter has 432 floats, or 144 groups of three; they become 144 groups of
        // four, the last of each staying 0. The old filter is kept, as other operations may read
        // it.
        auto wide = std::make_shared<std::vector<float>>(f.elements() / kFrom * kTo, 0.0f);
        for (size_t k = 0; k < f.elements() / kFrom; ++k)
            std::copy_n(f.constant->data() + k * kFrom, kFrom, wide->data() + k * kTo);
        g.tensors.push_back(GraphTensor{std::move(shape), std::move(wide)});
        g.operations[i].inputs[1] = uint32_t(g.tensors.size() - 1);
    }
    return true;
}

ModelGraph rewriteForSpeed(const ModelGraph& graph) {
    ModelGraph g = graph;
    convolveBeforeResize(g);
    spreadChannelScales(g);
    return g;
}

}  // namespace mistvane
