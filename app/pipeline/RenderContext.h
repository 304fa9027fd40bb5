#pragma once

#include <functional>
#include <memory>

namespace mistvane {

// The small thread pool that evaluates composed pictures: rows of one frame are split over
// its threads (the caller's thread takes part), and `forEachRow` returns when all are done.
// Used from one thread at a time.
class RenderContext {
  public:
    // Threads used when none are asked for: the shipped count for the cores this process has.
    static int defaultThreads();

    // `threads` in total, the caller included (clamped to 1 … 16).
    explicit RenderContext(int threads = defaultThreads());
    ~RenderContext();
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    int threads() const;

    // Calls `rows(begin, end)` for disjoint ranges that together cover 0 … count − 1.
    void forEachRow(int count, const std::function<void(int begin, int end)>& rows);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mistvane
