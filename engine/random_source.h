// The process-wide random source of the filter: one generator limited to raw values
// 0..32767, a uniform draw that never seeds it, and a Box-Muller Gaussian draw that
// seeds it from the calendar time on its first call and keeps the second value of
// each pair as a spare. Not thread-safe: the engine draws from its cycle thread only
// (prediction, resampling, initial placement).
#pragma once

namespace movo::engine {

constexpr int kRandomMax = 32767;

// Next raw value, 0..32767.
int rawRandom();
// Seeds the generator (does not touch the Gaussian's pending-seed flag or spare).
void seedRawRandom(unsigned seed);
// rawRandom() / 32768.0: [0, 1), largest value 32767 / 32768.
double uniformRandom();
// Standard normal draw (mean 0, standard deviation 1).
double gaussianRandom();

// For tests and reproducible runs: seeds the generator, marks the time seeding as
// done (so gaussianRandom will not reseed) and drops any spare.
void seedRandomSource(unsigned seed);
// The same (its older name).
void seedRandomForTest(unsigned seed);
// Back to the program-start state: unseeded generator, seeding pending, no spare.
void resetRandomSource();

}  // namespace movo::engine
