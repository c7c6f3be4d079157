// One map search at a time on a thread of its own, beside the filter: the recovery
// hands it the end points and options, keeps tracking and publishing, and takes the
// hypotheses when they are ready. Cancelling (a deactivation, a new map, the
// destructor) makes the running search stop within a few thousand bounds and waits
// for the thread.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "engine/global_search.h"

namespace movo::engine {

class SearchWorker {
 public:
  SearchWorker() = default;
  ~SearchWorker() { cancel(); }
  SearchWorker(const SearchWorker&) = delete;
  SearchWorker& operator=(const SearchWorker&) = delete;

  // Starts search.search(points, options) on a new thread; search must outlive the run
  // (cancel before replacing it). A search still running is cancelled first.
  void start(const GlobalSearch& search, std::vector<EndPointMm> points,
             GlobalSearchOptions options);
  // A search started and its result not taken yet.
  bool busy() const { return future_.valid(); }
  // Its result is there (take does not wait).
  bool ready() const;
  // The hypotheses of the search (waiting for them when wait is true), and its time in
  // ms; nothing when none is ready or the search was cancelled.
  std::optional<std::vector<PoseHypothesis>> take(bool wait, double* ms = nullptr);
  // Stops the running search (its result is dropped) and waits for its thread.
  void cancel();

 private:
  struct Result {
    std::vector<PoseHypothesis> hypotheses;
    double ms = 0.0;
  };
  std::future<Result> future_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace movo::engine
