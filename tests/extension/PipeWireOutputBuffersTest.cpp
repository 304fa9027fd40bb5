#include "extension/PipeWireOutputBuffers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace mistvane::extension {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Four buffers with their shared hold counts, as readers raise and lower them.
struct Node {
    std::array<std::uint32_t, 4> counts{};
    PipeWireOutputBuffers held;
    Node() {
        for (auto& c : counts) {
            held.add(&c, &c, 0);
        }
    }
};

// Who held which buffer when the reader left, and what is given back afterwards.
TEST(PipeWireOutputBuffers, OnlyHoldsOlderThanADepartureAndOutlivingItAreGivenBack) {
    struct Case {
        const char* name;
        std::int64_t takenMs;  // when a reader took buffer 0 (it keeps it)
        std::int64_t leftMs;   // when some reader left
        std::int64_t reclaimMs;
        std::size_t opened;
    };
    const Case cases[] = {
        {"held before the departure, long after it", 100, 200, 200 + 300, 1},
        {"held before the departure, not long enough", 100, 200, 200 + 299, 0},
        {"taken after the departure: a live reader", 300, 200, 2000, 0},
        {"no reader left", 100, -1, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        n.held.observe(50 * kMs);  // all free
        for (std::int64_t t = 100; t <= c.reclaimMs; t += 33) {
            n.counts[0] = t >= c.takenMs ? 1 : 0;
            if (c.leftMs >= 0 && t <= c.leftMs && c.leftMs < t + 33) {
                n.held.readerLeft(c.leftMs * kMs);
            }
            n.held.observe(t * kMs);
        }
        EXPECT_EQ(n.held.reclaim(c.reclaimMs * kMs), c.opened);
        EXPECT_EQ(n.counts[0], c.opened == 1 ? 0u : 1u);
        EXPECT_EQ(n.counts[1], 0u);
    }
}

// A buffer freed and taken again after the departure is a live reader's; one seen free is
// never touched; a buffer given back is not given back again for the same departure.
TEST(PipeWireOutputBuffers, AHoldIsGivenBackOncePerDeparture) {
    Node n;
    n.held.observe(0);
    n.counts = {1, 2, 0, 1};
    n.held.observe(10 * kMs);
    n.held.readerLeft(20 * kMs);
    n.counts[3] = 0;  // let go after the departure
    n.held.observe(30 * kMs);
    n.counts[3] = 1;  // and taken again by someone alive
    EXPECT_EQ(n.held.reclaim(400 * kMs), 2u);
    EXPECT_EQ(n.counts, (std::array<std::uint32_t, 4>{0, 0, 0, 1}));
    n.counts[0] = 1;  // a live reader takes it
    EXPECT_EQ(n.held.reclaim(2000 * kMs), 0u);
    EXPECT_EQ(n.counts[0], 1u);
}

// A live reader that lets go of a buffer cleared under it lowers the count below zero: it is
// free again, and the next hold counts as one.
TEST(PipeWireOutputBuffers, ACountLoweredBelowZeroIsFreeAgain) {
    Node n;
    n.counts[2] = 0xffffffffu;
    n.held.observe(0);
    EXPECT_EQ(n.counts[2], 0u);
    n.held.remove(&n.counts[2]);
    n.counts[2] = 0xffffffffu;
    n.held.observe(0);
    EXPECT_EQ(n.counts[2], 0xffffffffu) << "a removed buffer is not looked at";
    EXPECT_EQ(n.held.size(), 3u);
}

}  // namespace
}  // namespace mistvane::extension
