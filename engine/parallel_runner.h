// A small pool of worker threads that runs one index range at a time, for the
// engine's per-particle updates. The calling thread takes part as worker 0; the pool
// keeps threads - 1 workers alive between runs, so a run costs a wake-up, not a thread
// start. Indices are handed out in small chunks, and every index is processed exactly
// once by exactly one worker; what each worker does must not depend on which worker
// it is beyond using that worker's own scratch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ParallelRunner {
 public:
  // threads >= 1 (the calling thread included).
  explicit ParallelRunner(int threads);
  ~ParallelRunner();
  ParallelRunner(const ParallelRunner&) = delete;
  ParallelRunner& operator=(const ParallelRunner&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls body(index, worker) for every index in [0, count), worker in
  // [0, threads()); returns when all calls have finished. Indices are handed out
  // `chunk` at a time (1 balances few long calls best; larger keeps the lock out of
  // the way of many short ones).
  void run(int count, const std::function<void(int index, int worker)>& body, int chunk = 4);

 private:
  void workerLoop(int worker);
  void work(int worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int, int)>* body_ = nullptr;
  int count_ = 0;
  int chunk_ = 4;          // indices per hand-out in the current run
  int busyWorkers_ = 0;    // workers still inside the current run
  unsigned generation_ = 0;
  bool stopping_ = false;
  // Next chunk start, taken by every worker without the lock; on a cache line of its
  // own so that taking chunks does not disturb the fields above.
  alignas(64) std::atomic<int> nextIndex_{0};
  char padding_[64 - sizeof(std::atomic<int>)] = {};
};
