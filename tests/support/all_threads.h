// Every ParallelRunner run on all threads of its runner, however little work it has,
// while an object of this type lives: the runner otherwise keeps short runs on the
// calling thread, and tests with little work would not take the parallel paths.
#pragma once

#include "engine/parallel_runner.h"

struct AllThreadsForAnyWork {
  AllThreadsForAnyWork() { movo::engine::ParallelRunner::setWorkPerThread(0.0); }
  ~AllThreadsForAnyWork() { movo::engine::ParallelRunner::setWorkPerThread(-1.0); }
  AllThreadsForAnyWork(const AllThreadsForAnyWork&) = delete;
  AllThreadsForAnyWork& operator=(const AllThreadsForAnyWork&) = delete;
};
