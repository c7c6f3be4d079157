/*
 * Runs a map search through std::async and hands back its result through a future, whose validity
 * tells whether a search is pending. Both take and cancel leave that future empty for the next
 * start.
 */
#include "engine/search_worker.h"

#include <chrono>

namespace movo::engine {

void SearchWorker::start(const GlobalSearch& search, std::vector<EndPointMm> points,
                         GlobalSearchOptions options) {
  cancel();
  // Each run gets a flag of its own, so a stop set for an earlier search cannot end this one.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  options.cancel = stop_.get();
  std::shared_ptr<std::atomic<bool>> stop = stop_;  // kept alive by the thread too
  future_ = std::async(std::launch::async, [&search, points = std::move(points), options, stop]() {
    const auto t0 = std::chrono::steady_clock::now();
    Result r;
    r.hypotheses = search.search(points, options);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
  });
}

bool SearchWorker::ready() const {
  return future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<std::vector<PoseHypothesis>> SearchWorker::take(bool wait, double* ms) {
  if (!future_.valid() || (!wait && !ready())) return std::nullopt;
  // Empties the future, so busy turns false, and rethrows an exception that ended the search.
  Result r = future_.get();
  if (stop_ && stop_->load()) return std::nullopt;
  if (ms != nullptr) *ms = r.ms;
  return std::move(r.hypotheses);
}

void SearchWorker::cancel() {
  if (!future_.valid()) return;
  if (stop_) stop_->store(true);
  future_.wait();
  future_ = std::future<Result>();
}

}  // namespace movo::engine
