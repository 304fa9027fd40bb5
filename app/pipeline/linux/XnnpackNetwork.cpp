/*
 * Translates a ModelGraph into an XNNPACK subgraph and runs it on buffers bound once. create() may
 * first rewrite the graph and give its first and last operations to the stem, head and tail
 * classes; XNNPACK gets the operations between. run() follows the same path: stem or channel
 * widening, then the XNNPACK runtime, then tail or head. The stages pass data through member
 * vectors whose addresses the runtime keeps, so these must not be resized after create(), and two
 * runs of one object must not overlap.
 */
#include "app/pipeline/linux/XnnpackNetwork.h"

#include <emmintrin.h>
#include <sys/mman.h>
#include <xnnpack.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "app/pipeline/linux/DecoderTail.h"
#include "app/pipeline/linux/MaskHead.h"
#include "app/pipeline/linux/ModelGraphRewrite.h"
#include "app/pipeline/linux/NetworkStem.h"

namespace mistvane {

namespace {

// These numbers name the external tensors both when they are defined and when buffers are bound to
// them, so they must stay below the count given to xnn_create_subgraph.
constexpr uint32_t kInputId = 0;
constexpr uint32_t kOutputId = 1;
constexpr uint32_t kSkipId = 2;  // the decoder tail's second input
constexpr float kInf = std::numeric_limits<float>::infinity();

// Between two masks the pipeline composes frames on the same thread, which push the network's
// working memory (about 5 MB of activations in one block) out of the caches; each run then
// walks it afresh. Blocks of a megabyte and more go on transparent huge pages, which spares
// most page-table walks of that cold pass (about 0.5-1 ms a mask on this machine).
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = size_t(1) << 20;

void* allocate(void*, size_t size) {
    return std::malloc(size);
}
void* reallocate(void*, void* pointer, size_t size) {
    return std::realloc(pointer, size);
}
void deallocate(void*, void* pointer) {
    std::free(pointer);
}
void* alignedAllocate(void*, size_t alignment, size_t size) {
    // Large blocks get huge-page alignment and a whole number of huge pages: 5 MB asked becomes 6
    // MB, three pages of 2 MB. Rounding only raises size, so the same test further down still
    // picks the same blocks.
    if (size >= kHugeFrom) {
        alignment = std::max(alignment, kHugePage);
        size = (size + kHugePage - 1) / kHugePage * kHugePage;
    }
    void* p = nullptr;
    // posix_memalign needs an alignment of at least a pointer's size and reports failure by its
    // return value, which becomes the null XNNPACK expects.
    if (posix_memalign(&p, std::max(alignment, sizeof(void*)), size) != 0)
        return nullptr;
    if (size >= kHugeFrom)
        madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the pages are merely small
    return p;
}

// The order follows xnn_allocator: context, plain allocate, reallocate and free, then the aligned
// pair. Memory from posix_memalign is released with free, so one function serves both kinds.
const xnn_allocator kAllocator = {nullptr,    allocate,        reallocate,
                                  deallocate, alignedAllocate, deallocate};

bool initialized() {
    // Threads that arrive together wait for the one initialization. Its outcome is kept, so a
    // failure is final for the process.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = xnn_initialize(&kAllocator) == xnn_status_success; });
    return ok;
}

// Turns a fused activation into the output range of an XNNPACK operator. None gives an infinite
// range, which clamps nothing; Relu6 gives 0 to 6.
void limits(GraphActivation a, float& lo, float& hi) {
    switch (a) {
        case GraphActivation::None:
            lo = -kInf, hi = kInf;
            break;
        case GraphActivation::Relu:
            lo = 0, hi = kInf;
            break;
        case GraphActivation::Relu6:
            lo = 0, hi = 6;
            break;
        case GraphActivation::ReluN1To1:
            lo = -1, hi = 1;
            break;
    }
}

struct SubgraphDeleter {
    void operator()(xnn_subgraph* s) const { xnn_delete_subgraph(s); }
};

}  // namespace

std::unique_ptr<XnnpackNetwork> XnnpackNetwork::create(const ModelGraph& asRead, size_t threads,
                                                       std::string& error,
                                                       Formulation formulation) {
    // Works on a copy, since the rewriting and the padding below change the graph, and the
    // caller's must stay as read.
    ModelGraph graph = formulation == Formulation::Faster ? rewriteForSpeed(asRead) : asRead;
    // Counted before the input may be padded to four channels, so input() keeps the three-channel
    // layout the caller fills. A 256 x 256 picture stays at 196608 floats.
    const size_t inputElements = graph.tensors[graph.input].elements();
    if (!initialized()) {
        error = "XNNPACK does not run on this processor";
        return nullptr;
    }
    xnn_subgraph_t raw = nullptr;
    // The 3 reserves external ids 0 to 2, even when no skip tensor is used.
    if (xnn_create_subgraph(3, 0, &raw) != xnn_status_success) {
        error = "cannot create an XNNPACK subgraph";
        return nullptr;
    }
    // Both owners are set up before anything else can fail, so each early return below frees the
    // subgraph and whatever net holds by then.
    std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);
    std::unique_ptr<XnnpackNetwork> net(new XnnpackNetwork());
    // XNNPACK computes what our code leaves: from the stem's output (or the input) to the
    // head's or the tail's inputs (or the output), in buffers of ours.
    size_t firstOperation = 0, operations = graph.operations.size();
    uint32_t xnnInput = graph.input, xnnOutput = graph.output, skip = XNN_INVALID_VALUE_ID;
    // The searches are nested because each part needs the one before: the tail runs together with
    // the head, and the stem writes skip_, which exists just for a tail. operations is the end
    // index of XNNPACK's share. If head, tail and stem took 3, 5 and 2 of 60 operations, XNNPACK
    // would get 2 to 51.
    if (formulation == Formulation::Faster)
        if (std::optional<MaskHead> head = MaskHead::find(graph)) {
            net->head_ = std::make_unique<MaskHead>(*head);
            operations -= MaskHead::kOperations;
            xnnOutput = head->input();
            if (std::optional<DecoderTail> tail = DecoderTail::find(graph, *head)) {
                net->tail_ = std::make_unique<DecoderTail>(std::move(*tail));
                operations -= net->tail_->operations();
                xnnOutput = net->tail_->low();
                skip = net->tail_->skip();
                if (std::optional<NetworkStem> stem = NetworkStem::find(graph, operations)) {
                    net->stem_ = std::make_unique<NetworkStem>(std::move(*stem));
                    firstOperation = NetworkStem::kOperations;
                    xnnInput = net->stem_->output();
                }
            }
        }
    // The call comes last in the condition because it changes the graph, which must not happen
    // with a stem or for AsRead. xnnInput and operations were taken earlier, so the padding has to
    // leave the input's index and the operation count as they are.
    const bool padInput =
        formulation == Formulation::Faster && !net->stem_ && padInputChannels(graph);
    // With a stem, skip goes from it to the tail and XNNPACK never sees it.
    const uint32_t xnnSkip = net->stem_ ? XNN_INVALID_VALUE_ID : skip;

    std::vector<uint32_t> ids(graph.tensors.size(), XNN_INVALID_VALUE_ID);
    // Defines a tensor on first use and remembers its id. Without that, a tensor written by one
    // operation and read by two others would become separate, unconnected values.
    auto value = [&](uint32_t index) -> uint32_t {
        if (ids[index] != XNN_INVALID_VALUE_ID)
            return ids[index];
        const GraphTensor& t = graph.tensors[index];
        uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
        const void* data = nullptr;
        if (index == xnnInput) {
            external = kInputId, flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        } else if (index == xnnOutput) {
            external = kOutputId, flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        } else if (index == xnnSkip) {
            external = kSkipId, flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        } else if (t.constant) {
            // XNNPACK keeps this pointer and does not copy the data, so weights_ shares ownership
            // beyond the life of the local graph.
            data = t.constant->data();
            net->weights_.push_back(t.constant);
        }
        uint32_t id = XNN_INVALID_VALUE_ID;
        if (xnn_define_tensor_value(subgraph.get(), xnn_datatype_fp32, t.shape.size(),
                                    t.shape.data(), data, external, flags,
                                    &id) != xnn_status_success)
            return XNN_INVALID_VALUE_ID;
        ids[index] = id;
        return id;
    };

    for (const GraphOperation& op :
         std::span(graph.operations).subspan(firstOperation, operations - firstOperation)) {
        std::vector<uint32_t> in;
        for (uint32_t x : op.inputs)
            in.push_back(value(x));
        uint32_t out = value(op.output);
        // One refused input spoils out as well, so a single test covers the inputs and the output.
        for (uint32_t id : in)
            if (id == XNN_INVALID_VALUE_ID)
                out = XNN_INVALID_VALUE_ID;
        if (out == XNN_INVALID_VALUE_ID) {
            error = "XNNPACK refused a tensor";
            return nullptr;
        }
        float lo = -kInf, hi = kInf;
        limits(op.activation, lo, hi);
        const auto& x = graph.tensors[op.inputs[0]].shape;
        // Starts as a failure, so an operation that matches no case is refused and not silently
        // left out.
        xnn_status s = xnn_status_unsupported_parameter;
        switch (op.op) {
            case GraphOp::Conv2d: {
                // The weights are laid out as output channels, height, width, input channels,
                // hence w[0] for the outputs and w[1], w[2] for the kernel. in[2] is the bias, so
                // the operation must carry three inputs. Explicit padding is 0 because the SAME
                // flag has XNNPACK work it out.
                const auto& w = graph.tensors[op.inputs[1]].shape;
                s = xnn_define_convolution_2d(
                    subgraph.get(), 0, 0, 0, 0, uint32_t(w[1]), uint32_t(w[2]), op.strideH,
                    op.strideW, op.dilationH, op.dilationW, 1, x[3], w[0], lo, hi, in[0], in[1],
                    in[2], out, op.samePadding ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
                break;
            }
            case GraphOp::DepthwiseConv2d: {
                const auto& w = graph.tensors[op.inputs[1]].shape;
                // There is one filter group per input channel: x[3] channels with multiplier m
                // give x[3] * m outputs, so w[0] is not used here.
                s = xnn_define_depthwise_convolution_2d(
                    subgraph.get(), 0, 0, 0, 0, uint32_t(w[1]), uint32_t(w[2]), op.strideH,
                    op.strideW, op.dilationH, op.dilationW, op.depthMultiplier, x[3], lo, hi, in[0],
                    in[1], in[2], out, op.samePadding ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
                break;
            }
            case GraphOp::TransposeConv2d: {
                const auto& w = graph.tensors[op.inputs[1]].shape;
                // Padding is explicit here, with no SAME flag. The output size is stride * (input
                // - 1) + adjustment + kernel - padding: 8 rows with stride 2, kernel 3, one row of
                // padding and no adjustment give 16.
                s = xnn_define_deconvolution_2d(
                    subgraph.get(), op.padTop, op.padRight, op.padBottom, op.padLeft, op.adjustH,
                    op.adjustW, uint32_t(w[1]), uint32_t(w[2]), op.strideH, op.strideW, 1, 1, 1,
                    x[3], w[0], lo, hi, in[0], in[1], in[2], out, 0);
                break;
            }
            case GraphOp::Add:
                s = xnn_define_add2(subgraph.get(), lo, hi, in[0], in[1], out, 0);
                break;
            case GraphOp::Mul:
                s = xnn_define_multiply2(subgraph.get(), lo, hi, in[0], in[1], out, 0);
                break;
            case GraphOp::Relu:
                s = xnn_define_clamp(subgraph.get(), 0.0f, kInf, in[0], out, 0);
                break;
            case GraphOp::HardSwish:
                s = xnn_define_hardswish(subgraph.get(), in[0], out, 0);
                break;
            case GraphOp::Logistic:
                s = xnn_define_sigmoid(subgraph.get(), in[0], out, 0);
                break;
            case GraphOp::GlobalMean:
                s = xnn_define_global_average_pooling_2d(subgraph.get(), -kInf, kInf, in[0], out,
                                                         0);
                break;
            case GraphOp::ResizeBilinear: {
                // alignCorners wins if both settings are present. The target height and width come
                // from the output tensor's shape.
                const auto& y = graph.tensors[op.output].shape;
                // Half-pixel centres are XNNPACK's default; the legacy mode is neither flag.
                uint32_t flags = op.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                                 : op.halfPixelCenters ? 0
                                                       : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
                s = xnn_define_static_resize_bilinear_2d(subgraph.get(), y[1], y[2], in[0], out,
                                                         flags);
                break;
            }
        }
        if (s != xnn_status_success) {
            // op refers into graph.operations itself, so the pointer difference is its index. It
            // counts in the graph as rewritten, which may not match the model file.
            error = "XNNPACK refused operation " + std::to_string(&op - graph.operations.data());
            return nullptr;
        }
    }

    const GraphTensor& out = graph.tensors[graph.output];
    // XNNPACK may read up to XNN_EXTRA_BYTES past the end of a tensor, so each buffer has that
    // much spare room. run() subtracts the same amount to get the pixel count.
    net->input_.assign(inputElements + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
    // Left empty when XNNPACK reads input_ directly; the binding below and run() both go by that
    // emptiness.
    if (padInput || net->stem_)
        net->networkInput_.assign(
            graph.tensors[xnnInput].elements() + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
    net->output_.assign(out.elements() + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
    if (net->head_)
        net->headInput_.assign(
            graph.tensors[xnnOutput].elements() + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
    if (net->tail_)
        net->skip_.assign(graph.tensors[skip].elements() + XNN_EXTRA_BYTES / sizeof(float), 0.0f);

    // With one thread pool_ stays null, which XNNPACK takes as the calling thread.
    if (threads > 1) {
        net->pool_ = pthreadpool_create(threads);
        if (!net->pool_) {
            error = "cannot start inference threads";
            return nullptr;
        }
    }
    if (xnn_create_runtime_v2(subgraph.get(), net->pool_, 0, &net->runtime_) !=
        xnn_status_success) {
        error = "XNNPACK cannot build a runtime for this model";
        return nullptr;
    }
    // The buffers have their final size by now, as the runtime keeps these addresses. With a head,
    // XNNPACK's result goes to headInput_, and output_ is written by our own code.
    xnn_external_value bindings[3] = {
        {kInputId, net->networkInput_.empty() ? net->input_.data() : net->networkInput_.data()},
        {kOutputId, net->head_ ? net->headInput_.data() : net->output_.data()},
        {kSkipId, net->skip_.data()}};
    // The third binding counts just when XNNPACK itself produces the skip tensor, that is with a
    // tail but no stem. Otherwise its id is not in the subgraph and must not be bound.
    const size_t bound = xnnSkip != XNN_INVALID_VALUE_ID ? 3 : 2;
    if (xnn_setup_runtime(net->runtime_, bound, bindings) != xnn_status_success) {
        error = "XNNPACK cannot bind the model's input and output";
        return nullptr;
    }
    return net;
}

XnnpackNetwork::~XnnpackNetwork() {
    // The runtime goes before the pool it works with, and the weights go after both, as members
    // are destroyed after this body. Either pointer may be null if create() gave up early.
    if (runtime_)
        xnn_delete_runtime(runtime_);
    if (pool_)
        pthreadpool_destroy(pool_);
}

bool XnnpackNetwork::run() {
    if (stem_) {
        stem_->run(input_.data(), skip_.data(), networkInput_.data());
    } else if (!networkInput_.empty()) {
        // Three channels to four, the fourth zero: four floats read from each pixel (the
        // buffer's extra bytes cover the last), the fourth cleared.
        const size_t pixels = (input_.size() - XNN_EXTRA_BYTES / sizeof(float)) / 3;
        // _mm_set_epi32 lists the highest lane first, so the 0 clears the fourth float and the
        // three lower ones pass unchanged.
        const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
        // Pixel 1 loads floats 3 to 6 and stores 4 to 7: three channels, then a zero in place of
        // float 6, which belongs to pixel 2. Unaligned loads are needed, as a step of three floats
        // does not keep 16-byte alignment.
        for (size_t i = 0; i < pixels; ++i)
            _mm_storeu_ps(networkInput_.data() + 4 * i,
                          _mm_and_ps(_mm_loadu_ps(input_.data() + 3 * i), keep));
    }
    if (xnn_invoke_runtime(runtime_) != xnn_status_success)
        return false;
    // The tail is tested first because a network with a tail has a head too, which the tail is
    // given to finish the mask. With neither, XNNPACK has already written output_.
    if (tail_)
        tail_->run(headInput_.data(), skip_.data(), *head_, output_.data());
    else if (head_)
        head_->run(headInput_.data(), output_.data());
    return true;
}

}  // namespace mistvane
