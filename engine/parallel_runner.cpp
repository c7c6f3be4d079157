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
    nextIndex_ = 0;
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
  for (;;) {
    int begin = 0;
    int end = 0;
    const std::function<void(int, int)>* body = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (nextIndex_ >= count_) return;
      begin = nextIndex_;
      end = std::min(count_, begin + chunk_);
      nextIndex_ = end;
      body = body_;
    }
    for (int i = begin; i < end; ++i) (*body)(i, worker);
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
