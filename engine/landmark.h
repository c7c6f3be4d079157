// One visual landmark of a particle's landmark map. World frame, millimetres.
#pragma once

#include <array>

struct Landmark {
  double x = 0.0;  // filtered world position (mm)
  double y = 0.0;
  double z = 0.0;  // running mean of the observed vertical coordinate (mm)
  // Row-major 3 x 3; only the upper-left 2 x 2 block (x-y position covariance) is used.
  std::array<double, 9> covariance{};
  std::array<double, 128> descriptor{};  // running mean over the sightings, 0..255 scale
  double lastSeen = 0.0;                 // frame number of the last sighting
  double seenCount = 0.0;                // sightings matched since creation (creation not counted)
  std::array<int, 100> frames{};         // frame number of each recorded sighting
  double meanBearing = 0.0;              // running mean of the viewing bearing (rad)
  std::array<double, 100> bearings = filledBearings();  // bearing per sighting (rad)
  int sightings = 0;                                    // recorded sightings, 0..100
  int matchedObservation = -1;  // observation matched in the current frame, -1 if none

 private:
  static std::array<double, 100> filledBearings() {
    std::array<double, 100> b{};
    b.fill(-1.0);
    return b;
  }
};
