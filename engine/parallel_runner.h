// A small pool of worker threads that runs one index range at a time, for the
// engine's per-particle updates. The calling thread takes part as worker 0; the pool
// keeps threads - 1 workers alive between runs, so a run costs a wake-up, not a thread
// start. Indices are handed out in small chunks, and every index is processed exactly
// once by exactly one worker; what each worker does must not depend on which worker
// it is beyond using that worker's own scratch.
//
// Cost of a run: the calling thread wakes the sleeping workers (one system call) and,
// once the indices are all taken, waits for the workers still in their last chunk by
// spinning for a short while, not by sleeping: on a virtual machine every sleep and
// wake-up of a thread costs tens of microseconds of CPU time (the processor halts and
// is woken by an interrupt), about as much as a whole chunk of particles. The chunks
// shrink towards the end of the range so that the threads finish close together.
// A worker that wakes only after the calling thread has finished the run takes no
// part in it.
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
  // [0, threads()); returns when all calls have finished. Indices are handed out at
  // most `chunk` at a time, fewer near the end of the range (1 balances few long calls
  // best; larger keeps the hand-out out of the way of many short ones).
  void run(int count, const std::function<void(int index, int worker)>& body, int chunk = 4);

 private:
  void workerLoop(int worker);
  void work(int worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;  // workers: a new run or stop
  std::condition_variable done_;  // calling thread: the last worker left a closed run
  // The run's parameters: written by the calling thread only while no worker is inside
  // a run (before opening it), read by the workers after joining.
  const std::function<void(int, int)>* body_ = nullptr;
  int count_ = 0;
  int chunk_ = 4;
  int threads_ = 1;
  // Under mutex_.
  unsigned generation_ = 0;  // counts the runs opened
  int sleeping_ = 0;         // workers waiting on wake_
  bool callerWaiting_ = false;
  bool stopping_ = false;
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
