#include "extension/SinkStream.h"

#include <gtest/gtest.h>

#include "tests/extension/Fakes.h"

namespace mistvane::extension {
namespace {

namespace p = protocol;
using testing::FakeQueue;

// One writer, with what the sink answered it.
class FakeWriters : public SinkStream::Writers {
  public:
    FakeWriters() {
        auto client = std::make_shared<Client>();
        client->clientId = "writer";
        writer_->client = std::move(client);
        writer_->streaming = true;
    }
    std::shared_ptr<SinkWriter> writer(const std::string& clientId) override {
        return clientId == writer_->client->clientId ? writer_ : nullptr;
    }
    std::vector<ClientRef> streamingClients() const override { return {writer_->client}; }
    void answer(SinkWriter&, const p::Message& message) override { answers.push_back(message); }

    const std::shared_ptr<SinkWriter>& sinkWriter() const { return writer_; }
    ClientRef client() const { return writer_->client; }
    std::vector<p::Message> answers;

  private:
    std::shared_ptr<SinkWriter> writer_ = std::make_shared<SinkWriter>();
};

class SinkStreamTest : public ::testing::Test {
  protected:
    // Puts frame `sequence` in the writer's queue as if it had arrived at `arrivedNs`.
    void queueFrame(std::uint64_t sequence, std::int64_t arrivedNs) {
        QueuedFrame frame;
        frame.buffer = buffer;
        frame.sequence = sequence;
        frame.arrivedNs = arrivedNs;
        writers.sinkWriter()->queue.push_back(std::move(frame));
    }
    // Asks for a frame; the answer lands in `results`.
    void consume() {
        sink.consume(writers.client(),
                     [this](ConsumeResult r) { results.push_back(std::move(r)); });
    }

    FakeQueue queue;
    FakeWriters writers;
    SinkStream::Counters counters;
    SinkStream sink{queue, writers, counters};
    std::shared_ptr<SinkBuffer> buffer = [] {
        auto b = std::make_shared<SinkBuffer>();
        b->memory = SharedMemory::create("mistvane-sink-test", 4096);
        return b;
    }();
    std::vector<ConsumeResult> results;
};

TEST_F(SinkStreamTest, TheNewerOfTwoQueuedFramesIsTakenAndTheOlderHandedBackUnread) {
    ASSERT_TRUE(buffer->memory);
    queueFrame(1, queue.now);
    queueFrame(2, queue.now);
    consume();

    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].sample);
    EXPECT_EQ(results[0].sequence, 2u);
    EXPECT_TRUE(writers.sinkWriter()->queue.empty());
    EXPECT_EQ(counters.skipped, 1u);
    const std::vector<p::Message> taken{p::Consumed{1}, p::Released{1}, p::Consumed{2}};
    EXPECT_EQ(writers.answers, taken);

    // The taken frame's buffer goes back when the camera lets go of its picture.
    results.clear();
    const std::vector<p::Message> released{p::Consumed{1}, p::Released{1}, p::Consumed{2},
                                           p::Released{2}};
    EXPECT_EQ(writers.answers, released);
}

// However long the only queued frame has waited, it is taken at once: the camera's clock
// finds the writer's phase itself, and passing it over for the next one would lose it.
TEST_F(SinkStreamTest, AQueuedFrameIsTakenAtOnceHoweverLongItWaited) {
    ASSERT_TRUE(buffer->memory);
    std::uint64_t sequence = 0;
    for (const std::int64_t waited :
         {std::int64_t(0), kFrameDurationNs / 2 + 1, kFrameDurationNs - 1}) {
        SCOPED_TRACE(waited);
        results.clear();
        queueFrame(++sequence, queue.now - waited);
        consume();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0].sample);
        EXPECT_EQ(results[0].sequence, sequence);
        EXPECT_EQ(results[0].waitedNs, waited);
        EXPECT_EQ(queue.timers(), 0u);
    }
}

TEST_F(SinkStreamTest, AFreshFrameLeavesAtOnceAndAnEmptyQueueWaitsForTheNext) {
    ASSERT_TRUE(buffer->memory);
    queueFrame(1, queue.now - kFrameDurationNs / 2);
    consume();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].sequence, 1u);
    EXPECT_EQ(results[0].waitedNs, kFrameDurationNs / 2);

    consume();
    queue.advanceBy(5 * kFrameDurationNs);
    EXPECT_EQ(results.size(), 1u);  // nothing queued: no deadline, the request waits
    queueFrame(2, queue.now);
    sink.enqueued(writers.sinkWriter());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].sequence, 2u);
}

TEST_F(SinkStreamTest, AWaitingRequestEndsEmptyHandedWhenTheWriterStops) {
    ASSERT_TRUE(buffer->memory);
    consume();
    sink.cancelWaitingFor("someone else");
    EXPECT_TRUE(results.empty());
    sink.cancelWaitingFor("writer");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].sample);
    EXPECT_TRUE(results[0].error);

    // Neither a writer that does not stream nor an unknown client gets anything.
    writers.sinkWriter()->streaming = false;
    queueFrame(1, queue.now);
    consume();
    sink.consume(nullptr, [this](ConsumeResult r) { results.push_back(std::move(r)); });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[1].error);
    EXPECT_TRUE(results[2].error);
    EXPECT_EQ(writers.sinkWriter()->queue.size(), 1u);
}

}  // namespace
}  // namespace mistvane::extension
