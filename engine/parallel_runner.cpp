#include "engine/parallel_runner.h"

#include <algorithm>

ParallelRunner::ParallelRunner(int threads) {
  const int extra = std::max(threads, 1) - 1;
  workers_.reserve(static_cast<std::size_t>(extra));
  for (int w = 1; w <= extra; ++w) workers_.emplace_back([this, w] { workerLoop(w); });
}

ParallelRunner::~ParallelRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ParallelRunner::run(int count, const std::function<void(int, int)>& body, int chunk) {
  if (count <= 0) return;
  chunk = std::max(chunk, 1);
  if (workers_.empty() || count <= chunk) {
    for (int i = 0; i < count; ++i) body(i, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = &body;
    count_ = count;
    nextIndex_.store(0, std::memory_order_relaxed);
    chunk_ = chunk;
    busyWorkers_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return busyWorkers_ == 0; });
  body_ = nullptr;
}

void ParallelRunner::work(int worker) {
  // The run's parameters were published under the mutex before the wake-up (or set
  // by this thread itself); only the hand-out counter changes during the run, and it
  // is taken without a lock.
  const std::function<void(int, int)>& body = *body_;
  const int count = count_;
  const int chunk = chunk_;
  for (;;) {
    const int begin = nextIndex_.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= count) return;
    const int end = std::min(count, begin + chunk);
    for (int i = begin; i < end; ++i) body(i, worker);
  }
}

void ParallelRunner::workerLoop(int worker) {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    work(worker);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busyWorkers_;
    }
    done_.notify_one();
  }
}
