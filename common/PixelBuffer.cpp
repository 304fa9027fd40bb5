/*
 * Lays out, checks and keeps alive picture memory in one or two planes. The factories validate the
 * size, and the borrowing ones also check that each plane can hold its rows, so the accessors need
 * to check only the plane index. Allocation and checks use the same row arithmetic, which keeps
 * them in agreement. What ends the memory's life depends on the factory: a heap holder, a shared
 * region or a release callback.
 */
#include "common/PixelBuffer.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace mistvane {

namespace {

constexpr std::size_t kAlign = 64;

std::size_t alignUp(std::size_t n) {
    // Rounds up to a multiple of 64: 64 stays 64, 65 gives 128.
    return (n + kAlign - 1) / kAlign * kAlign;
}

std::size_t halfUp(int n) {
    // Rounds up, so an odd last column or row still gets its chroma: 5 gives 3.
    return (static_cast<std::size_t>(n) + 1) / 2;
}

}  // namespace

int PixelBuffer::planeCount(PixelFormat format) {
    return format == PixelFormat::NV12 ? 2 : 1;
}

std::size_t PixelBuffer::rowBytes(PixelFormat format, int width, int plane) {
    if (width <= 0 || plane < 0 || plane >= planeCount(format)) {
        return 0;
    }
    const auto w = static_cast<std::size_t>(width);
    switch (format) {
        case PixelFormat::NV12:
            // Width 5 needs 5 luma bytes, and 3 Cb Cr pairs make 6 bytes in plane 1.
            return plane == 0 ? w : 2 * halfUp(width);
        case PixelFormat::BGRA:
            return 4 * w;
        case PixelFormat::OneComponent8:
            return w;
        case PixelFormat::YUYV:
            return 4 * halfUp(width);
    }
    return 0;
}

int PixelBuffer::planeRows(PixelFormat format, int height, int plane) {
    if (height <= 0 || plane < 0 || plane >= planeCount(format)) {
        return 0;
    }
    if (format == PixelFormat::NV12 && plane == 1) {
        return static_cast<int>(halfUp(height));
    }
    return height;
}

bool PixelBuffer::validSize(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension;
}

bool PixelBuffer::fits(PixelFormat format, int width, int height,
                       const std::vector<Plane>& planes) {
    if (!validSize(width, height) || static_cast<int>(planes.size()) != planeCount(format)) {
        return false;
    }
    for (int i = 0; i < static_cast<int>(planes.size()); ++i) {
        const Plane& p = planes[i];
        const std::size_t row = rowBytes(format, width, i);
        const auto rows = static_cast<std::size_t>(planeRows(format, height, i));
        // The stride test also makes the division below valid: a row has at least 1 byte, so the
        // stride is not zero. For a 6-byte row, stride 8 and 3 rows, 22 bytes pass, since (22 - 6)
        // / 8 = 2; 21 bytes give 1 and are refused.
        if (p.data == nullptr || p.stride < row) {
            return false;
        }
        // stride × (rows − 1) + row ≤ bytes, without overflow
        if (p.bytes < row || (rows > 1 && (p.bytes - row) / p.stride < rows - 1)) {
            return false;
        }
    }
    return true;
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, ColorRange range,
                         std::vector<Plane> planes)
    : format_(format), width_(width), height_(height), range_(range), planes_(std::move(planes)) {}

PixelBuffer::~PixelBuffer() {
    // Runs before the members are destroyed. An empty callback is skipped, since calling an empty
    // std::function throws.
    if (release_) {
        release_();
    }
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height,
                                                 ColorRange range) {
    if (!validSize(width, height)) {
        return nullptr;
    }
    std::vector<std::size_t> offsets;
    std::vector<Plane> planes;
    std::size_t total = 0;
    for (int i = 0; i < planeCount(format); ++i) {
        // A 5 × 3 NV12 picture has 3 rows of stride 64 in plane 0, 192 bytes, and 2 such rows in
        // plane 1, 128 bytes at offset 192. The total is 320.
        const std::size_t stride = alignUp(rowBytes(format, width, i));
        const std::size_t bytes = stride * static_cast<std::size_t>(planeRows(format, height, i));
        offsets.push_back(total);
        planes.push_back({nullptr, stride, bytes});
        total += bytes;
    }
    // One block serves all planes; its size is a multiple of the alignment, as std::aligned_alloc
    // asks.
    void* memory = std::aligned_alloc(kAlign, alignUp(total));
    if (memory == nullptr) {
        return nullptr;
    }
    // The block has an owner from here on, so it is freed if creating the buffer fails.
    std::shared_ptr<void> heap(memory, [](void* p) { std::free(p); });
    auto* base = static_cast<std::uint8_t*>(memory);
    for (std::size_t i = 0; i < planes.size(); ++i) {
        planes[i].data = base + offsets[i];
    }
    std::fill(base, base + total, std::uint8_t{0});
    std::shared_ptr<PixelBuffer> buffer(new (std::nothrow)
                                            PixelBuffer(format, width, height, range, planes));
    if (buffer) {
        buffer->heap_ = std::move(heap);
    }
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(PixelFormat format, int width, int height,
                                               ColorRange range, std::vector<Plane> planes,
                                               std::function<void()> release) {
    if (!fits(format, width, height, planes)) {
        // The callback has already run when a refused wrap returns, so the caller must not release
        // the memory a second time.
        if (release) {
            release();
        }
        return nullptr;
    }
    std::shared_ptr<PixelBuffer> buffer(
        new PixelBuffer(format, width, height, range, std::move(planes)));
    buffer->release_ = std::move(release);
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrapShared(std::shared_ptr<SharedMemory> memory,
                                                     int width, int height, std::size_t stride) {
    if (!memory) {
        return nullptr;
    }
    // The whole region is offered as one plane from its first byte, so the check bounds stride and
    // height by the region's size.
    std::vector<Plane> planes{{memory->data(), stride, memory->size()}};
    if (!fits(PixelFormat::BGRA, width, height, planes)) {
        return nullptr;
    }
    std::shared_ptr<PixelBuffer> buffer(
        new PixelBuffer(PixelFormat::BGRA, width, height, ColorRange::Full, std::move(planes)));
    buffer->shared_ = std::move(memory);
    return buffer;
}

std::size_t PixelBuffer::stride(int plane) const {
    return plane >= 0 && plane < planeCount() ? planes_[plane].stride : 0;
}

int PixelBuffer::planeRows(int plane) const {
    return planeRows(format_, height_, plane);
}

std::uint8_t* PixelBuffer::data(int plane) {
    return plane >= 0 && plane < planeCount() ? planes_[plane].data : nullptr;
}

const std::uint8_t* PixelBuffer::data(int plane) const {
    return plane >= 0 && plane < planeCount() ? planes_[plane].data : nullptr;
}

std::optional<PixelBuffer::ReadLock> PixelBuffer::lockReadOnly() const {
    for (const Plane& p : planes_) {
        if (p.data == nullptr) {
            return std::nullopt;
        }
    }
    // Empty when no shared_ptr owns the buffer. The lock is one more owner, not a mutex: it keeps
    // the memory but does not hold off writers.
    std::shared_ptr<const PixelBuffer> self = weak_from_this().lock();
    if (!self) {
        return std::nullopt;
    }
    return ReadLock(std::move(self));
}

}  // namespace mistvane
