/*
 * Exercises the clock and the picture memory built on shared regions: plane layout, wrapping of
 * outside memory, sealed memfds and a pool of at most four BGRA buffers. A region can be moved
 * into a PixelBuffer, and a pool slot becomes free only when the last reference to its buffer
 * goes, on whichever thread that happens. The tests therefore follow ownership, through release
 * counts, addresses and slot indices, as closely as contents.
 */
#include "common/BufferPool.h"
#include "common/HostClock.h"
#include "common/PixelBuffer.h"
#include "common/SharedMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace mistvane {
namespace {

TEST(HostClock, IsMonotonicAndAgreesInBothUnits) {
    const std::int64_t a = HostClock::nanoseconds();
    const double s = HostClock::seconds();
    const std::int64_t b = HostClock::nanoseconds();
    // The seconds reading was taken between the two nanosecond ones and must lie between them;
    // 1e-6 leaves room for rounding in the double.
    EXPECT_LE(a, b);
    EXPECT_GE(s, HostClock::toSeconds(a) - 1e-6);
    EXPECT_LE(s, HostClock::toSeconds(b) + 1e-6);
    EXPECT_EQ(HostClock::toNanoseconds(1.5), 1'500'000'000);
    // NaN becomes 0 and a value beyond the range saturates, since casting either straight to an
    // integer would be undefined behaviour.
    EXPECT_EQ(HostClock::toNanoseconds(std::nan("")), 0);
    EXPECT_EQ(HostClock::toNanoseconds(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(PixelBuffer, PlaneGeometryForOddSizes) {
    struct Case {
        PixelFormat format;
        int w, h;
        std::vector<std::pair<std::size_t, int>> planes;  // row bytes, rows
    };
    // Chroma rounds odd sizes up: NV12 at 5 × 3 has 2 chroma rows of 3 two-byte pairs, 6 bytes
    // each. YUYV stores two pixels in 4 bytes, so a width of 5 takes 3 groups, 12 bytes.
    const Case cases[] = {
        {PixelFormat::NV12, 5, 3, {{5, 3}, {6, 2}}}, {PixelFormat::NV12, 2, 2, {{2, 2}, {2, 1}}},
        {PixelFormat::BGRA, 3, 1, {{12, 1}}},        {PixelFormat::OneComponent8, 1, 1, {{1, 1}}},
        {PixelFormat::YUYV, 5, 2, {{12, 2}}},
    };
    for (const auto& c : cases) {
        auto buffer = PixelBuffer::create(c.format, c.w, c.h);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->planeCount(), static_cast<int>(c.planes.size()));
        for (int i = 0; i < buffer->planeCount(); ++i) {
            EXPECT_EQ(PixelBuffer::rowBytes(c.format, c.w, i), c.planes[i].first);
            EXPECT_EQ(buffer->planeRows(i), c.planes[i].second);
            EXPECT_GE(buffer->stride(i), c.planes[i].first);
            // Strides of created buffers are multiples of 64, so a 5-byte row occupies at least 64
            // bytes and code that walks rows must step by stride(), not rowBytes().
            EXPECT_EQ(buffer->stride(i) % 64, 0u);
        }
        EXPECT_EQ(buffer->data(buffer->planeCount()), nullptr);
    }
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::BGRA, 0, 10));
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::BGRA, 10, PixelBuffer::kMaxDimension + 1));
}

TEST(PixelBuffer, WrapChecksPlanesAndAlwaysReleases) {
    std::vector<std::uint8_t> luma(7 * 3), chroma(8 * 2);
    struct Case {
        std::vector<PixelBuffer::Plane> planes;
        bool accepted;
    };
    // The last row needs no padding: luma takes 7 * 2 + 5 = 19 bytes and chroma 8 + 6 = 14. A
    // stride of 4 fails because a luma row is 5 bytes.
    const Case cases[] = {
        // 5 × 3 NV12 with padded strides (7 and 8), exactly enough bytes
        {{{luma.data(), 7, 7 * 2 + 5}, {chroma.data(), 8, 8 + 6}}, true},
        {{{luma.data(), 7, 7 * 2 + 4}, {chroma.data(), 8, 8 + 6}}, false},  // last row short
        {{{luma.data(), 4, luma.size()}, {chroma.data(), 8, chroma.size()}}, false},  // stride
        {{{luma.data(), 7, luma.size()}}, false},                                     // one plane
        {{{nullptr, 7, luma.size()}, {chroma.data(), 8, chroma.size()}}, false},
    };
    for (const auto& c : cases) {
        int released = 0;
        {
            auto buffer = PixelBuffer::wrap(PixelFormat::NV12, 5, 3, ColorRange::Video, c.planes,
                                            [&] { released++; });
            EXPECT_EQ(static_cast<bool>(buffer), c.accepted);
            if (buffer) {
                EXPECT_EQ(buffer->stride(0), 7u);
                EXPECT_EQ(buffer->range(), ColorRange::Video);
                auto lock = buffer->lockReadOnly();
                ASSERT_TRUE(lock);
                // The lock and its copy both end with this block, and together they must still
                // lead to a single release.
                auto copy = *lock;
                buffer.reset();  // the lock still holds the buffer
                EXPECT_EQ(released, 0);
                EXPECT_EQ(copy.data(0), luma.data());
            }
        }
        // Holds for refused planes too: wrap() runs the callback even when it returns no buffer,
        // so a caller must not release the memory again after a failure.
        EXPECT_EQ(released, 1);
    }
}

TEST(SharedMemory, RegionsAreSealedAndAdoptionChecksSeals) {
    auto region = SharedMemory::create("test", 4096);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->size(), 4096u);
    const int seals = fcntl(region->fd(), F_GET_SEALS);
    EXPECT_TRUE(seals & F_SEAL_SHRINK);
    // If the file could shrink, touching a mapped page beyond its new end would raise SIGBUS in
    // the process that maps it.
    EXPECT_NE(ftruncate(region->fd(), 1024), 0);  // shrinking is refused
    region->data()[4095] = 42;

    // A peer maps a duplicate of the fd, as if received over the socket.
    auto peer = SharedMemory::adopt(dup(region->fd()), 4096, false);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->data()[4095], 42);
    EXPECT_FALSE(peer->writable());
    EXPECT_FALSE(SharedMemory::adopt(dup(region->fd()), 8192, false));  // too small
    // The limit of 2048 applies to the file's real size of 4096, not to the 1024 bytes asked for.
    EXPECT_FALSE(SharedMemory::adopt(dup(region->fd()), 1024, false, 2048));  // too large

    // Without MFD_ALLOW_SEALING the kernel refuses to add seals to this file, so it can never gain
    // the shrink seal.
    const int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(ftruncate(unsealed, 4096), 0);
    EXPECT_FALSE(SharedMemory::adopt(unsealed, 4096, false));  // could shrink under the map
    EXPECT_FALSE(SharedMemory::adopt(-1, 1, false));

    // 32 rows of 128 bytes fill the 4096-byte region exactly.
    auto picture = PixelBuffer::wrapShared(std::move(peer), 32, 32, 128);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->format(), PixelFormat::BGRA);
    // 33 BGRA pixels need 132 bytes a row, and 32 such rows come to 4224 bytes, more than the
    // region holds.
    EXPECT_FALSE(PixelBuffer::wrapShared(SharedMemory::create("t", 4096), 33, 32, 132));
}

TEST(BufferPool, RefusesAFifthBufferUntilOneIsReleased) {
    BufferPool pool;
    std::vector<std::shared_ptr<PixelBuffer>> held;
    for (int i = 0; i < 4; ++i) {
        auto b = pool.acquire();
        ASSERT_TRUE(b) << i;
        EXPECT_EQ(b->width(), 1920);
        EXPECT_EQ(b->height(), 1080);
        EXPECT_EQ(b->format(), PixelFormat::BGRA);
        ASSERT_TRUE(b->sharedMemory());
        EXPECT_GE(b->sharedMemory()->size(), 1920u * 1080 * 4);
        EXPECT_TRUE(fcntl(b->sharedMemory()->fd(), F_GET_SEALS) & F_SEAL_SHRINK);
        // The slot pairs the pool's serial with an index, and fresh buffers take indices in order
        // from 0.
        EXPECT_EQ(b->poolSlot(), (PixelBuffer::PoolSlot{pool.serial(), i}));
        held.push_back(std::move(b));
    }
    EXPECT_FALSE(pool.acquire());

    // A copy held elsewhere (the sink, the preview) keeps the buffer in use.
    auto elsewhere = held[2];
    // The address is noted while the buffer is held, so that the later acquire can be shown to
    // return the same memory.
    const std::uint8_t* memory = held[2]->data(0);
    held[2].reset();
    EXPECT_FALSE(pool.acquire());
    // Released on another thread, as the preview or the service acknowledgement would.
    std::thread([b = std::move(elsewhere)]() mutable { b.reset(); }).join();
    EXPECT_EQ(pool.inUse(), 3);

    auto again = pool.acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(0), memory);  // the same buffer, reused
    EXPECT_EQ(again->poolSlot()->index, 2);
    EXPECT_FALSE(pool.acquire());
    // Still four: taking back slot 2 allocated nothing new.
    EXPECT_EQ(pool.allocated(), 4);
}

TEST(BufferPool, FailedAllocationGivesNoBufferAndIsRetried) {
    bool refuse = true;
    int calls = 0;
    // The allocator reads refuse by reference, so one pool can be made to fail and then recover.
    BufferPool pool([&](std::size_t bytes) -> std::unique_ptr<SharedMemory> {
        calls++;
        return refuse ? nullptr : SharedMemory::create("test", bytes);
    });
    EXPECT_FALSE(pool.acquire());
    EXPECT_FALSE(pool.acquire());
    EXPECT_EQ(pool.allocated(), 0);
    refuse = false;
    auto b = pool.acquire();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->poolSlot()->index, 0);
    // Each acquire() asked the allocator once. The failures were not remembered and used up no
    // slot, which is why the first buffer has index 0.
    EXPECT_EQ(calls, 3);

    // Too small a region is refused too.
    BufferPool small([](std::size_t) { return SharedMemory::create("test", 4096); });
    // A 1920 × 1080 BGRA picture needs at least 8,294,400 bytes, so 4096 cannot hold one.
    EXPECT_FALSE(small.acquire());
}

TEST(BufferPool, BuffersOutliveThePool) {
    std::shared_ptr<PixelBuffer> kept;
    {
        BufferPool pool;
        kept = pool.acquire();
        ASSERT_TRUE(kept);
    }
    kept->data(0)[0] = 1;  // still mapped; freed when released (checked under ASan)
    // This release happens after the pool is destroyed, so returning a buffer must not depend on
    // the pool object still existing.
    kept.reset();
}

}  // namespace
}  // namespace mistvane
