#pragma once

#include "app/pipeline/RenderContext.h"
#include "app/pipeline/Segmenter.h"
#include "app/settings/Layout.h"
#include "common/BufferPool.h"
#include "common/PixelBuffer.h"
#include "common/Sample.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mistvane {

class MaskRefiner;

namespace render {
struct ColumnMaps;
}

// A 2-D affine map p ↦ (a·x + c·y + tx, b·x + d·y + ty).
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // `this` after `first`.
    Affine after(const Affine& first) const;
    bool operator==(const Affine&) const = default;
};

// What `Renderer::compose` returns: the inputs and every parameter of the picture, nothing
// computed yet. `Renderer::frame` evaluates it once per output pixel.
//
// Geometry is in picture coordinates with the origin at the lower left, y upwards, in pixels:
// a camera picture covers 0 … width × 0 … height, the canvas 0 … 1920 × 0 … 1080. Buffers
// store row 0 at the top, so the evaluation turns rows upside down on both sides.
struct Composition {
    // Absent camera: the plain white canvas.
    std::shared_ptr<const PixelBuffer> camera;
    std::shared_ptr<const PixelBuffer> mask;
    // Camera picture → canvas.
    Affine transform;
    // Mask → canvas: the stretch of the mask over the camera picture, then `transform`.
    Affine maskTransform;
    // Steepens the mask's transition: m ↦ (m − 0.5) × contrast + 0.5.
    double maskContrast = 1.14;
    // Mix with Rec. 709 luma; absent when the picture keeps its colours.
    std::optional<double> saturation;
    // Share of white laid over the clamped picture; absent when there is no fade.
    std::optional<double> fade;

    bool white() const { return !camera; }
};

// Composes the camera picture and its person mask on the white canvas and renders the result
// into output buffers. Made anew at every camera start; used on the frame driver's queue only.
class Renderer {
  public:
    static constexpr int kCanvasWidth = 1920;
    static constexpr int kCanvasHeight = 1080;
    static constexpr double kMaskContrast = 1.14;

    struct Options {
        // Total render threads, the calling thread included.
        int threads = RenderContext::defaultThreads();
        // Memory for output buffers (a test may refuse it).
        BufferPool::Allocator allocator = BufferPool::memfdAllocator();
        // Person segmentation; without one no mask is ever found.
        std::shared_ptr<Segmenter> segmenter;
        // Use AVX2 where the processor has it; false keeps to the x86-64 baseline (the output
        // is the same either way).
        bool wideVectors = true;
        // Scale each new mask to its camera picture along the picture's own edges
        // (MaskRefiner); false leaves the mask at the segmenter's size for the plain stretch.
        bool refineMask = true;
    };

    Renderer();
    explicit Renderer(Options options);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // The recipe for one output picture. NV12 (either range) and BGRA camera pictures and
    // one-component masks of any size are understood; with no mask, a mask or camera picture
    // of another format, or transparency at 100 or above, the recipe is the white canvas.
    Composition compose(std::shared_ptr<const PixelBuffer> camera,
                        std::shared_ptr<const PixelBuffer> mask, const Layout& layout) const;

    // The person mask of one camera frame (OneComponent8), or absent when segmentation fails
    // or the mask shows no person or nothing but person. Sets `subject` to the person's
    // bounding rectangle, or clears it; both are judged on the segmenter's own mask. The mask
    // returned is that one refined along the camera picture's edges (at MaskRefiner's working
    // size), or the segmenter's own when refinement is off or the picture is not NV12 or BGRA.
    PixelBufferPtr mask(const PixelBuffer& camera);

    // Renders `composition` into a pool buffer and wraps it as a sample stamped now; absent
    // while the pool has no free buffer or cannot make one. The sample's `painted` holds the
    // area outside which the picture is white.
    std::optional<Sample> frame(const Composition& composition);

    // Wraps `buffer` as a new sample stamped now, without copying pixels. Absent for a buffer
    // that does not match this renderer's format description (made from the first buffer).
    // For a buffer this renderer drew, `painted` is that picture's; otherwise it is absent.
    std::optional<Sample> timedFrame(std::shared_ptr<PixelBuffer> buffer);

    const Rect canvas{0, 0, kCanvasWidth, kCanvasHeight};
    // The person's bounding rectangle from the last mask, in canvas fractions for a picture of
    // size 1 centred on the canvas (x from the left, y from the top); absent after any mask
    // call that found no mask.
    std::optional<Rect> subject;

    // The columns [begin, end) of one output row outside which it is white.
    struct Span {
        int begin = 0;
        int end = 0;
        bool empty() const { return begin >= end; }
    };
    // What a pool buffer holds, as far as this renderer drew it: per row the span outside
    // which it is white, and the rectangle around them all.
    struct Content {
        std::vector<Span> rows;
        PaintedArea area;
    };

  private:
    // Draws into `out`, whitening only where `content` says the old picture was not white
    // (everywhere when it is empty, a buffer of unknown content), and records the new one.
    void render(const Composition& composition, PixelBuffer& out, Content& content);
    // The record of a buffer of this renderer's pool; null for any other buffer.
    Content* contentOf(const PixelBuffer& buffer);

    std::shared_ptr<Segmenter> segmenter_;
    bool wideVectors_;
    RenderContext context_;
    BufferPool pool_;
    std::shared_ptr<const FormatDescription> description_;
    // Per-column sampling positions, reused between frames.
    std::unique_ptr<render::ColumnMaps> columns_;
    // Absent when masks keep the plain scale.
    std::unique_ptr<MaskRefiner> refiner_;
    // Per pool buffer (by its index); a record without rows is a buffer of unknown content.
    std::vector<Content> contents_;
};

}  // namespace mistvane
