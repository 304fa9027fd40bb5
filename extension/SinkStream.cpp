#include "extension/SinkStream.h"

#include <algorithm>

namespace mistvane::extension {

namespace p = protocol;

// A request finds the writer's oldest frame, or waits for its next one: the frame then
// leaves the moment it arrives instead of at the next tick. A waiting request ends
// empty-handed when the writer stops or the source stream stops, so nothing is taken
// from the writer's queue while nobody reads.
void SinkStream::consume(const ClientRef& client, ConsumeCompletion completion) {
    cancelWaiting();
    std::shared_ptr<SinkWriter> writer = client ? writers_.writer(client->clientId) : nullptr;
    if (!writer || !writer->streaming) {
        completion(ConsumeResult{std::nullopt, 0, 0, true});
        return;
    }
    waitingFor_ = writer->client->clientId;
    if (writer->queue.empty()) {
        waiting_ = std::move(completion);
        return;
    }
    // A frame that waited is taken however long it waited: the camera's clock moves to the
    // writer's phase itself, and passing a frame over for the next one would lose it.
    deliver(writer, std::move(completion));
}

void SinkStream::enqueued(const std::shared_ptr<SinkWriter>& writer) {
    if (waiting_ && waitingFor_ == writer->client->clientId) {
        auto completion = std::move(waiting_);
        waiting_ = nullptr;
        deliver(writer, std::move(completion));
    }
}

void SinkStream::cancelWaiting() {
    if (waiting_) {
        auto completion = std::move(waiting_);
        waiting_ = nullptr;
        completion(ConsumeResult{std::nullopt, 0, 0, true});
    }
}

void SinkStream::cancelWaitingFor(const std::string& clientId) {
    if (waiting_ && waitingFor_ == clientId) {
        cancelWaiting();
    }
}

void SinkStream::deliver(const std::shared_ptr<SinkWriter>& writer, ConsumeCompletion completion) {
    // A live camera shows the newest picture: frames that waited behind a newer one are
    // taken out and handed back unread rather than shown a tick late.
    while (writer->queue.size() > 1) {
        const auto skipped = writer->queue.front().sequence;
        writer->queue.pop_front();
        ++counters_.skipped;
        writers_.answer(*writer, p::Consumed{skipped});
        writers_.answer(*writer, p::Released{skipped});
    }
    auto queued = std::move(writer->queue.front());
    writer->queue.pop_front();
    ++counters_.consumed;
    writers_.answer(*writer, p::Consumed{queued.sequence});

    // The picture hands the buffer back to the writer when its last holder lets go.
    auto picture = new Picture;
    const auto& b = *queued.buffer;
    picture->data = b.memory->data();
    picture->size = b.memory->size();
    picture->width = b.width;
    picture->height = b.height;
    picture->stride = b.stride;
    picture->format = b.format;
    picture->identity = b.identity;
    picture->generation = queued.generation;
    picture->painted = queued.painted;
    std::weak_ptr<SinkWriter> weak = writer;
    Writers* writers = &writers_;
    const std::uint64_t sequence = queued.sequence;
    PictureRef ref(picture, [keep = queued.buffer, weak, writers, sequence](const Picture* pic) {
        delete pic;
        if (auto w = weak.lock(); w && w->open) {
            writers->answer(*w, p::Released{sequence});
        }
    });
    ConsumeResult result;
    result.sample = StreamSample{std::move(ref), queued.presentationNs, queued.durationNs};
    result.sequence = queued.sequence;
    result.waitedNs = std::max<std::int64_t>(0, queue_.nowNs() - queued.arrivedNs);
    completion(std::move(result));
}

}  // namespace mistvane::extension
