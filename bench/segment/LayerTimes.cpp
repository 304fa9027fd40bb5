// segment-layers [--as-read] [RUNS]: every operation of the segmentation network alone, as a
// one-operation XNNPACK runtime on the calling thread (inputs after the first made constant):
// its shapes, multiply-adds, median time and rate, and the whole network beside their sum.
// Without --as-read the graph is the one the product runs: rewritten, its start and end in our
// code (those listed, and timed as two).
// Operations that run far below the rate of the convolutions are the ones to formulate anew.
// Run it pinned: taskset -c 0 build/bench/segment-layers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/linux/DecoderTail.h"
#include "app/pipeline/linux/MaskHead.h"
#include "app/pipeline/linux/ModelGraphRewrite.h"
#include "app/pipeline/linux/NetworkStem.h"
#include "app/pipeline/linux/TfliteReader.h"
#include "app/pipeline/linux/XnnpackNetwork.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"

using namespace mistvane;

namespace {

const char* name(GraphOp op) {
    // There is no default case, so a compiler that checks switches can point out an operation
    // added to GraphOp but not here. Until then it prints as "?".
    switch (op) {
        case GraphOp::Conv2d:
            return "conv";
        case GraphOp::DepthwiseConv2d:
            return "dwconv";
        case GraphOp::TransposeConv2d:
            return "deconv";
        case GraphOp::Add:
            return "add";
        case GraphOp::Mul:
            return "mul";
        case GraphOp::Relu:
            return "relu";
        case GraphOp::HardSwish:
            return "hswish";
        case GraphOp::Logistic:
            return "sigmoid";
        case GraphOp::GlobalMean:
            return "mean";
        case GraphOp::ResizeBilinear:
            return "resize";
    }
    return "?";
}

// Dimensions in storage order: {1, 8, 8, 16} gives "1x8x8x16".
std::string shape(const GraphTensor& t) {
    std::string s;
    for (size_t d : t.shape)
        s += (s.empty() ? "" : "x") + std::to_string(d);
    return s;
}

double multiplyAdds(const ModelGraph& g, const GraphOperation& op) {
    const GraphTensor& out = g.tensors[op.output];
    // The second input of a convolution is its weights. Operations with one input have none, and
    // the output's shape merely stands in; the default case below does not use it.
    const auto& w = op.inputs.size() > 1 ? g.tensors[op.inputs[1]].shape : out.shape;
    switch (op.op) {
        case GraphOp::Conv2d:
            // Weights are laid out as output channels, height, width, input channels, and each
            // output element sums over the last three. An output of 1x8x8x16 with weights of
            // 16x3x3x4 costs 1024 * 36 = 36864.
            return double(out.elements()) * double(w[1] * w[2] * w[3]);
        case GraphOp::DepthwiseConv2d:
            // Each output channel reads a single input channel, so only the kernel's height and
            // width count.
            return double(out.elements()) * double(w[1] * w[2]);
        case GraphOp::TransposeConv2d:
            // Here each input element is spread over the kernel and the output channels, so the
            // count starts from the input: 1x4x4x8 with weights of 16x2x2x8 costs 128 * 64 = 8192.
            return double(g.tensors[op.inputs[0]].elements()) * double(w[0] * w[1] * w[2]);
        default:
            // One step per element of the larger side. A mean has few outputs but still reads its
            // whole input, and a resize may write more than it reads.
            return double(std::max(out.elements(), g.tensors[op.inputs[0]].elements()));
    }
}

double medianMs(XnnpackNetwork& net, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        net.run();
        t.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(t.begin(), t.end());
    // The median keeps a slow first run or a stray interruption from shifting the result. runs
    // must be at least 1, which main checks; for an even count this is the upper of the middle
    // two, so 100 runs give the 51st.
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool asRead = false;
    int runs = 100;
    for (int i = 1; i < argc; ++i) {
        // Whatever is not --as-read is taken as the number of runs. Text that is no number becomes
        // 0 and ends in the usage message.
        if (std::strcmp(argv[i], "--as-read") == 0)
            asRead = true;
        else if ((runs = std::atoi(argv[i])) <= 0) {
            std::fprintf(stderr, "usage: %s [--as-read] [RUNS]\n", argv[0]);
            return 2;
        }
    }
    std::string error;
    const std::string model = std::string(MISTVANE_ASSET_DIR) + "/" + XnnpackSegmenter::kModelFile;
    auto read = TfliteReader::readFile(model, error);
    if (!read) {
        std::fprintf(stderr, "%s: %s\n", model.c_str(), error.c_str());
        return 1;
    }
    using F = XnnpackNetwork::Formulation;
    // The indices printed below refer to this graph, so they differ between the two modes when
    // rewriting adds or removes operations.
    ModelGraph graph = asRead ? *read : rewriteForSpeed(*read);
    // As the product runs it, the graph's end is our code: those operations are listed, but
    // timed as one.
    size_t ours = 0;
    // The three searches build on each other: the tail is looked for only in front of a head, and
    // the stem only when there is a tail. A part that is not found leaves its operations to be
    // timed one by one.
    std::optional<MaskHead> head = asRead ? std::nullopt : MaskHead::find(graph);
    std::optional<DecoderTail> tail = head ? DecoderTail::find(graph, *head) : std::nullopt;
    if (head)
        ours = MaskHead::kOperations + (tail ? tail->operations() : 0);
    std::optional<NetworkStem> stem =
        tail ? NetworkStem::find(graph, graph.operations.size() - ours) : std::nullopt;
    const size_t ourFirst = stem ? NetworkStem::kOperations : 0;
    // The whole network is built from the graph as read, not from the rewritten one; the last
    // argument chooses the formulation.
    auto whole = XnnpackNetwork::create(*read, 1, error, asRead ? F::AsRead : F::Faster);
    if (!whole) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    double sum = 0;
    std::printf("%3s %-7s %-12s %-12s %-12s %7s %7s %6s\n", "#", "op", "input", "second", "output",
                "MMAC", "ms", "GMAC/s");
    for (size_t i = 0; i < graph.operations.size(); ++i) {
        const GraphOperation& op = graph.operations[i];
        // Written as a sum because the sizes are unsigned. With 100 operations, 6 of them ours at
        // the end and 3 at the start, numbers 94 to 99 and 0 to 2 are listed without a time.
        if (i + ours >= graph.operations.size() || i < ourFirst) {
            std::printf("%3zu %-7s %-12s %-12s %-12s (ours)\n", i, name(op.op),
                        shape(graph.tensors[op.inputs[0]]).c_str(),
                        op.inputs.size() > 1 ? shape(graph.tensors[op.inputs[1]]).c_str() : "-",
                        shape(graph.tensors[op.output]).c_str());
            continue;
        }
        ModelGraph one;
        // The full tensor list is kept so that the indices inside the operation stay valid in the
        // small graph.
        one.tensors = graph.tensors;
        for (size_t k = 1; k < op.inputs.size(); ++k) {
            GraphTensor& t = one.tensors[op.inputs[k]];
            // The small graph has a single input, so a second operand computed elsewhere in the
            // network is replaced by a constant 0.5. Tensors that are constant already, such as
            // weights, keep their values.
            if (!t.constant)
                t.constant = std::make_shared<const std::vector<float>>(t.elements(), 0.5f);
        }
        one.operations = {op};
        one.input = op.inputs[0];
        one.output = op.output;
        // Built as read, so the operation is timed in the form that graph gives it and is not
        // reformulated a second time.
        auto net = XnnpackNetwork::create(one, 1, error, F::AsRead);
        if (!net) {
            std::fprintf(stderr, "operation %zu: %s\n", i, error.c_str());
            return 1;
        }
        std::fill_n(net->input(), graph.tensors[op.inputs[0]].elements(), 0.25f);
        const double ms = medianMs(*net, runs);
        // In millions, so dividing by milliseconds gives billions per second: 2.5 MMAC in 0.05 ms
        // is 50 GMAC/s.
        const double mmac = multiplyAdds(graph, op) / 1e6;
        sum += ms;
        std::printf("%3zu %-7s %-12s %-12s %-12s %7.3f %7.4f %6.2f\n", i, name(op.op),
                    shape(graph.tensors[op.inputs[0]]).c_str(),
                    op.inputs.size() > 1 ? shape(graph.tensors[op.inputs[1]]).c_str() : "-",
                    shape(graph.tensors[op.output]).c_str(), mmac, ms, mmac / ms);
    }
    if (head) {
        // With a tail, our code starts at the tail's low input and needs the skip tensor as well;
        // without one it starts at the head's input and skip stays empty.
        const GraphTensor& x = graph.tensors[tail ? tail->low() : head->input()];
        std::vector<float> in(x.elements(), 0.25f), skip,
            out(graph.tensors[graph.output].elements());
        if (tail)
            skip.assign(graph.tensors[tail->skip()].elements(), 0.5f);
        std::vector<double> t;
        for (int k = 0; k < runs; ++k) {
            const auto start = std::chrono::steady_clock::now();
            if (tail)
                tail->run(in.data(), skip.data(), *head, out.data());
            else
                head->run(in.data(), out.data());
            t.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(t.begin(), t.end());
        std::printf("our last %zu operations %.4f ms\n", ours, t[t.size() / 2]);
        // Added to the sum so that it covers the whole graph and can be set against the time of
        // the whole network.
        sum += t[t.size() / 2];
    }
    if (stem) {
        // The stem fills two buffers, its output and the skip tensor, so both are sized from the
        // graph before the timing starts.
        std::vector<float> in(graph.tensors[graph.input].elements(), 0.25f);
        std::vector<float> skip(graph.tensors[stem->skip()].elements());
        std::vector<float> out(graph.tensors[stem->output()].elements());
        std::vector<double> t;
        for (int k = 0; k < runs; ++k) {
            const auto start = std::chrono::steady_clock::now();
            stem->run(in.data(), skip.data(), out.data());
            t.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(t.begin(), t.end());
        std::printf("our first %zu operations %.4f ms\n", NetworkStem::kOperations,
                    t[t.size() / 2]);
        sum += t[t.size() / 2];
    }
    // The sum leaves out what joining the operations costs or saves, so the gap between the two
    // figures shows how far the single times can be trusted as shares of the whole.
    std::printf("operations one by one %.3f ms; the whole network %.3f ms (%s)\n", sum,
                medianMs(*whole, runs), asRead ? "as read" : "as the product runs it");
    return 0;
}
