#include "engine/parallel_runner.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOVO_SPIN_PAUSE() _mm_pause()
#else
#define MOVO_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace {

// How long the calling thread spins for the workers still in their last chunk before
// it sleeps: about what a sleep and wake-up of a thread costs in CPU time on a
// virtual machine. Particle chunks end well within it; long calls (landmark
// matching) fall back to sleeping.
constexpr auto kCloseSpin = std::chrono::microseconds(50);

}  // namespace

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
  // No worker is inside a run here (the last one was closed and drained), so the
  // parameters can be written; opening the run publishes them to the workers that join.
  body_ = &body;
  count_ = count;
  chunk_ = chunk;
  threads_ = threads();
  nextIndex_.store(0, std::memory_order_relaxed);
  inside_.store(0, std::memory_order_release);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    wake = sleeping_ > 0;
  }
  if (wake) wake_.notify_all();
  work(0);

  // Close: from here no worker joins; wait for those inside (their last chunks).
  inside_.fetch_add(kClosed, std::memory_order_acq_rel);
  const auto spinUntil = std::chrono::steady_clock::now() + kCloseSpin;
  for (int spins = 0; inside_.load(std::memory_order_acquire) != kClosed; ++spins) {
    MOVO_SPIN_PAUSE();
    if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil) {
      std::unique_lock<std::mutex> lock(mutex_);
      callerWaiting_ = true;
      done_.wait(lock, [this] { return inside_.load(std::memory_order_acquire) == kClosed; });
      callerWaiting_ = false;
      break;
    }
  }
  body_ = nullptr;
}

void ParallelRunner::work(int worker) {
  // The run's parameters were published when it was opened; only the hand-out
  // counter changes during the run, and it is taken without a lock. A hand-out takes
  // at most chunk indices and at most 1 / (2 threads) of those left, so the last
  // hand-outs are single indices and the threads finish close together.
  const std::function<void(int, int)>& body = *body_;
  const int count = count_;
  const int chunk = chunk_;
  const int divisor = 2 * threads_;
  int begin = nextIndex_.load(std::memory_order_relaxed);
  for (;;) {
    if (begin >= count) return;
    const int take = std::max(1, std::min(chunk, (count - begin) / divisor));
    if (!nextIndex_.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed)) continue;
    for (int i = begin; i < begin + take; ++i) body(i, worker);
    begin = nextIndex_.load(std::memory_order_relaxed);
  }
}

void ParallelRunner::workerLoop(int worker) {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stopping_ && generation_ == seen) {
        ++sleeping_;
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        --sleeping_;
      }
      if (stopping_) return;
      seen = generation_;
    }
    // Join the run if it is still open (a worker woken late finds it closed).
    int inside = inside_.load(std::memory_order_acquire);
    bool joined = false;
    while ((inside & kClosed) == 0) {
      if (inside_.compare_exchange_weak(inside, inside + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        joined = true;
        break;
      }
    }
    if (!joined) continue;
    work(worker);
    if (inside_.fetch_sub(1, std::memory_order_acq_rel) == kClosed + 1) {
      // The last one out of a closed run: the calling thread may have stopped spinning.
      std::lock_guard<std::mutex> lock(mutex_);
      if (callerWaiting_) done_.notify_one();
    }
  }
}
