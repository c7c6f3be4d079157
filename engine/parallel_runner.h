// A small pool of worker threads that runs one index range at a time, for the
// engine's per-particle updates. The calling thread takes part as worker 0; the pool
// keeps threads - 1 workers alive between runs, so a run costs a wake-up, not a thread
// start. Indices are handed out in small chunks, and every index is processed exactly
// once by exactly one worker; what each worker does must not depend on which worker
// it is beyond using that worker's own scratch.
//
// Cost of a run: on a virtual machine every sleep and wake-up of a thread costs tens
// of microseconds of CPU time (the processor halts and is woken by an interrupt), as
// much as a few particles' work. So a run uses only as many threads as its work pays
// for: one per 0.5 ms of work (the run's count times the time per index measured on
// the calling thread in the earlier runs of the same body type, that is the same call
// site, or in the run's first chunk when there were none), workers 1, 2, ... in that
// order; the other workers are not woken and stay asleep. A short run is done by the
// calling thread alone. Which indices are processed, and with which results, does not
// depend on how many threads take part.
//
// Once the indices are all taken, the calling thread waits for the workers still in
// their last chunk by spinning for a short while, not by sleeping. The chunks shrink
// towards the end of the range so that the threads finish close together. A worker
// that wakes only after the calling thread has finished the run takes no part in it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <vector>

namespace movo::engine {

class ParallelRunner {
 public:
  // threads >= 1 (the calling thread included).
  explicit ParallelRunner(int threads);
  ~ParallelRunner();
  ParallelRunner(const ParallelRunner&) = delete;
  ParallelRunner& operator=(const ParallelRunner&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls body(index, worker) for every index in [0, count), worker in
  // [0, threads()); returns when all calls have finished. Indices are handed out at
  // most `chunk` at a time, fewer near the end of the range (1 balances few long calls
  // best; larger keeps the hand-out out of the way of many short ones). Which workers
  // take part depends on timing; which indices are processed does not.
  void run(int count, const std::function<void(int index, int worker)>& body, int chunk = 4);

  // The threads the last run used, the calling thread included (1 .. threads()).
  int lastRunThreads() const { return lastRunThreads_; }

  // The work per thread a run needs for each thread it uses, for all runners of the
  // process: 0 gives every run longer than one chunk all threads (tests of the parallel
  // paths with small work), a negative value restores the default (0.5 ms).
  static void setWorkPerThread(double seconds);

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;  // a new run for this worker, or stop
    bool sleeping = false;         // under mutex_
  };
  // Time per index on the calling thread, per body type (one entry per call site).
  struct Pace {
    std::type_index type{typeid(void)};
    double secondsPerIndex = 0.0;
  };

  void workerLoop(int worker);
  int work(int worker);
  void open(int threads);
  Pace* paceOf(const std::function<void(int, int)>& body);

  std::vector<std::unique_ptr<Worker>> workers_;  // workers_[w - 1] is worker w
  std::vector<Pace> paces_;                       // the calling thread's only
  std::vector<int> woken_;                        // the calling thread's only: workers to wake
  int lastRunThreads_ = 1;
  std::mutex mutex_;
  std::condition_variable done_;  // calling thread: the last worker left a closed run
  // The run's parameters: written by the calling thread only while no worker is inside
  // a run (before opening it), read by the workers after joining.
  const std::function<void(int, int)>* body_ = nullptr;
  int count_ = 0;
  int chunk_ = 4;
  int threads_ = 1;
  // Under mutex_.
  bool callerWaiting_ = false;
  bool stopping_ = false;
  unsigned generation_ = 0;  // counts the runs opened
  // Threads of the current run: workers [1, active_) take part in it. Written by the
  // calling thread before it opens the run, read under mutex_ or by a worker inside it.
  std::atomic<int> active_{1};
  // Next index to hand out, taken by every thread without the lock; on a cache line of
  // its own so that taking indices does not disturb the fields above.
  alignas(64) std::atomic<int> nextIndex_{0};
  // Workers inside the current run, plus kClosed once the calling thread has taken its
  // last index: a worker joins only an open run, so after closing the calling thread
  // waits only for the workers already inside. Its own cache line as well.
  static constexpr int kClosed = 1 << 30;
  alignas(64) std::atomic<int> inside_{kClosed};
  char padding_[64 - sizeof(std::atomic<int>)] = {};
};

}  // namespace movo::engine
