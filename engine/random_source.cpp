/*
 * Keeps one generator state and one spare Gaussian value at file scope, shared by every draw, so
 * raw, uniform and Gaussian calls advance the same sequence and their order changes the results.
 */
#include "engine/random_source.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include "input/angles.h"

namespace movo::engine {

namespace {

// Linear congruential generator with 15-bit output (values 0..32767); starts as an
// unseeded generator does, with seed 1.
std::uint32_t generatorState = 1;
bool seedingPending = true;
bool spareAvailable = false;
double spare = 0.0;

}  // namespace

int rawRandom() {
  // Unsigned arithmetic wraps modulo 2^32; the output is bits 16 to 30. State 1 becomes
  // 1103527590, which yields 16838.
  generatorState = generatorState * 1103515245u + 12345u;
  return static_cast<int>((generatorState / 65536u) % 32768u);
}

void seedRawRandom(unsigned seed) { generatorState = seed; }

double uniformRandom() { return rawRandom() / 32768.0; }

double gaussianRandom() {
  if (seedingPending) {
    seedRawRandom(
        static_cast<unsigned>(static_cast<std::uint64_t>(std::time(nullptr)) & 0xffffffffu));
    seedingPending = false;
  }
  if (spareAvailable) {
    spareAvailable = false;
    return spare;
  }
  // Zero is redrawn because log(0) is infinite. The smallest accepted u1, 1/32767, bounds r at
  // about 4.56, and so the size of both values.
  double u1 = rawRandom() / 32767.0;
  while (u1 < 1.0 / 32767.0) u1 = rawRandom() / 32767.0;
  const double u2 = rawRandom() / 32767.0;
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double z0 = r * std::cos(kTwoPi * u2);
  const double z1 = r * std::sin(kTwoPi * u2);
  spare = z1;
  spareAvailable = true;
  return z0;
}

void seedRandomSource(unsigned seed) {
  seedRawRandom(seed);
  seedingPending = false;
  spareAvailable = false;
  spare = 0.0;
}

void seedRandomForTest(unsigned seed) { seedRandomSource(seed); }

void resetRandomSource() {
  generatorState = 1;
  seedingPending = true;
  spareAvailable = false;
  spare = 0.0;
}

}  // namespace movo::engine
