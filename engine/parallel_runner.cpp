#include "engine/parallel_runner.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOVO_SPIN_PAUSE() _mm_pause()
#else
#define MOVO_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace movo::engine {

namespace {

using Clock = std::chrono::steady_clock;

// How long the calling thread spins for the workers still in their last chunk before
// it sleeps: about what a sleep and wake-up of a thread costs in CPU time on a
// virtual machine. Particle chunks end well within it; long calls (landmark
// matching) fall back to sleeping.
constexpr auto kCloseSpin = std::chrono::microseconds(50);

// The work a run needs per thread it uses [s]: one thread more for every 0.5 ms of
// work. On a virtual machine a woken worker costs 40-150 us of CPU time per run (its
// wake-up and sleep, the caller's wake call, its leaving the run, its caches filling),
// so this share trades a part of the wall-time gain of small runs for their CPU time:
// 100 particles (0.5-3 ms of scoring along a log) take one to three threads, rarely up
// to six, and 1000 particles all. Larger shares, tried on a virtual machine (fr079), gave
// up most of the wall-time gain: 0.75 ms cost about as much CPU as 0.5 ms for 1.05x.
constexpr double kDefaultWorkPerThread = 0.5e-3;
std::atomic<double> workPerThread{kDefaultWorkPerThread};

}  // namespace

ParallelRunner::ParallelRunner(int threads) {
  const int extra = std::max(threads, 1) - 1;
  workers_.reserve(static_cast<std::size_t>(extra));
  for (int w = 1; w <= extra; ++w) workers_.push_back(std::make_unique<Worker>());
  for (int w = 1; w <= extra; ++w)
    workers_[static_cast<std::size_t>(w - 1)]->thread = std::thread([this, w] { workerLoop(w); });
}

ParallelRunner::~ParallelRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (auto& w : workers_) w->wake.notify_one();
  for (auto& w : workers_) w->thread.join();
}

void ParallelRunner::setWorkPerThread(double seconds) {
  workPerThread.store(seconds >= 0.0 ? seconds : kDefaultWorkPerThread, std::memory_order_relaxed);
}

ParallelRunner::Pace* ParallelRunner::paceOf(const std::function<void(int, int)>& body) {
  const std::type_index type(body.target_type());
  for (Pace& p : paces_) {
    if (p.type == type) return &p;
  }
  paces_.push_back(Pace{type, 0.0});
  return &paces_.back();
}

void ParallelRunner::open(int threads) {
  // No worker is inside a run here (the last one was closed and drained), so the
  // parameters can be written; opening the run publishes them, and the run's thread
  // count, to the workers that join. A worker that joins reads the thread count of the
  // run it is inside: the next run cannot open before it has left.
  threads_ = threads;
  active_.store(threads, std::memory_order_relaxed);
  inside_.store(0, std::memory_order_release);
  // Then the new generation, under the lock: a worker that sees it finds the run open
  // (or already closed); the sleepers among the workers wanted are woken one by one,
  // the others are left asleep.
  std::vector<int>& woken = woken_;
  woken.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    for (int w = 1; w < threads; ++w) {
      if (workers_[static_cast<std::size_t>(w - 1)]->sleeping) woken.push_back(w);
    }
  }
  for (int w : woken) workers_[static_cast<std::size_t>(w - 1)]->wake.notify_one();
}

void ParallelRunner::run(int count, const std::function<void(int, int)>& body, int chunk) {
  lastRunThreads_ = 1;
  if (count <= 0) return;
  chunk = std::max(chunk, 1);
  if (workers_.empty() || count <= chunk) {
    for (int i = 0; i < count; ++i) body(i, 0);
    return;
  }
  Pace& pace = *paceOf(body);
  int begin = 0;
  if (pace.secondsPerIndex <= 0.0) {
    // Nothing known of this body: time its first chunk on this thread.
    const Clock::time_point t0 = Clock::now();
    for (; begin < chunk; ++begin) body(begin, 0);
    pace.secondsPerIndex = std::chrono::duration<double>(Clock::now() - t0).count() / chunk;
  }
  const double estimate = pace.secondsPerIndex * (count - begin);
  const double share = workPerThread.load(std::memory_order_relaxed);
  const int threads =
      share > 0.0 ? std::max(1, std::min(this->threads(), static_cast<int>(estimate / share)))
                  : this->threads();
  Clock::time_point t0 = Clock::now(), t1 = t0;
  int mine = 0;
  if (threads == 1) {
    for (int i = begin; i < count; ++i) body(i, 0);
    mine = count - begin;
    t1 = Clock::now();
  } else {
    body_ = &body;
    count_ = count;
    chunk_ = chunk;
    nextIndex_.store(begin, std::memory_order_relaxed);
    open(threads);
    t0 = Clock::now();
    mine = work(0);
    t1 = Clock::now();

    // Close: from here no worker joins; wait for those inside (their last chunks).
    inside_.fetch_add(kClosed, std::memory_order_acq_rel);
    const auto spinUntil = Clock::now() + kCloseSpin;
    for (int spins = 0; inside_.load(std::memory_order_acquire) != kClosed; ++spins) {
      MOVO_SPIN_PAUSE();
      if ((spins & 63) == 63 && Clock::now() >= spinUntil) {
        std::unique_lock<std::mutex> lock(mutex_);
        callerWaiting_ = true;
        done_.wait(lock, [this] { return inside_.load(std::memory_order_acquire) == kClosed; });
        callerWaiting_ = false;
        break;
      }
    }
    body_ = nullptr;
  }
  // The pace of this body from the calling thread's own indices of the run (its time
  // between taking them: waits for the workers excluded).
  if (mine > 0) {
    const double measured = std::chrono::duration<double>(t1 - t0).count() / mine;
    pace.secondsPerIndex = 0.5 * (pace.secondsPerIndex + measured);
  }
  lastRunThreads_ = threads;
}

int ParallelRunner::work(int worker) {
  // The run's parameters were published when it was opened; only the hand-out
  // counter changes during the run, and it is taken without a lock. A hand-out takes
  // at most chunk indices and at most 1 / (2 threads) of those left, so the last
  // hand-outs are single indices and the threads finish close together.
  const std::function<void(int, int)>& body = *body_;
  const int count = count_;
  const int chunk = chunk_;
  const int divisor = 2 * threads_;
  int done = 0;
  int begin = nextIndex_.load(std::memory_order_relaxed);
  for (;;) {
    if (begin >= count) return done;
    const int take = std::max(1, std::min(chunk, (count - begin) / divisor));
    if (!nextIndex_.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed)) continue;
    for (int i = begin; i < begin + take; ++i) body(i, worker);
    done += take;
    begin = nextIndex_.load(std::memory_order_relaxed);
  }
}

void ParallelRunner::workerLoop(int worker) {
  Worker& self = *workers_[static_cast<std::size_t>(worker - 1)];
  unsigned seen = 0;
  // Under mutex_: a run newer than the last one seen wants this worker. Spinning for
  // the next run instead of sleeping did not pay: the runs of a cycle are apart by the
  // serial steps between them (0.5 ms and more), longer than a sleep and wake-up cost.
  auto wanted = [&] {
    return generation_ != seen && worker < active_.load(std::memory_order_relaxed);
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && !wanted()) {
        self.sleeping = true;
        self.wake.wait(lock);
        self.sleeping = false;
      }
      if (stopping_) return;
      seen = generation_;
    }
    // Join the run if it is still open (a worker woken late finds it closed).
    int inside = inside_.load(std::memory_order_acquire);
    bool joined = false;
    while ((inside & kClosed) == 0) {
      if (inside_.compare_exchange_weak(inside, inside + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        joined = true;
        break;
      }
    }
    if (!joined) continue;
    // A later run than the one this worker was woken for may be open; it takes part
    // only in a run that asked for it.
    if (worker < active_.load(std::memory_order_relaxed)) work(worker);
    if (inside_.fetch_sub(1, std::memory_order_acq_rel) == kClosed + 1) {
      // The last one out of a closed run: the calling thread may have stopped spinning.
      std::lock_guard<std::mutex> lock(mutex_);
      if (callerWaiting_) done_.notify_one();
    }
  }
}

}  // namespace movo::engine
