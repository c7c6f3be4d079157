// Small hand-drawn worlds for the engine tests: maps from text rows and laser scans
// simulated in them.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "engine/initial_particles.h"
#include "input/laser_scan.h"

namespace test_world {

// Rows top first (largest y first), one character per 0.1 m cell: '#' occupied (1.0),
// '.' free (0.0), '?' unknown (-1), 'o' doubtful (0.35).
inline movo::engine::FloatMap mapFromRows(const std::vector<std::string>& rows) {
  movo::engine::FloatMap map;
  map.xScale = map.yScale = 0.1;
  map.height = static_cast<int>(rows.size());
  map.width = static_cast<int>(rows.front().size());
  map.cells.resize(static_cast<std::size_t>(map.width) * map.height);
  for (int cy = 0; cy < map.height; ++cy) {
    const std::string& row = rows[static_cast<std::size_t>(map.height - 1 - cy)];
    for (int cx = 0; cx < map.width; ++cx) {
      const char c = row[static_cast<std::size_t>(cx)];
      map.cells[static_cast<std::size_t>(cy) * map.width + cx] = c == '#'   ? 1.0f
                                                                 : c == '?' ? -1.0f
                                                                 : c == 'o' ? 0.35f
                                                                            : 0.0f;
    }
  }
  return map;
}

// A rectangular room of w x h cells with one-cell walls and a few pillars inside.
inline movo::engine::FloatMap roomMap(int w, int h) {
  std::vector<std::string> rows(static_cast<std::size_t>(h),
                                std::string(static_cast<std::size_t>(w), '.'));
  for (int x = 0; x < w; ++x)
    rows.front()[static_cast<std::size_t>(x)] = rows.back()[static_cast<std::size_t>(x)] = '#';
  for (auto& r : rows) r.front() = r.back() = '#';
  auto pillar = [&](int x, int y) {  // x column, y row from the top
    for (int dx = 0; dx < 2; ++dx)
      for (int dy = 0; dy < 2; ++dy)
        rows[static_cast<std::size_t>(y + dy)][static_cast<std::size_t>(x + dx)] = '#';
  };
  pillar(w / 4, h / 3);
  pillar(3 * w / 4, 2 * h / 3);
  pillar(w / 2, h / 5);
  return mapFromRows(rows);
}

inline float cellAt(const movo::engine::FloatMap& map, double xMm, double yMm) {
  const long cx = static_cast<long>(std::floor(xMm / 100.0));
  const long cy = static_cast<long>(std::floor(yMm / 100.0));
  if (cx < 0 || cy < 0 || cx >= map.width || cy >= map.height) return -1.0f;
  return map.cells[static_cast<std::size_t>(cy) * map.width + cx];
}

// Ranges (mm) of beams from -fov/2 to +fov/2 degrees around the heading, traced in
// 5 mm steps to the first occupied cell; -1 beyond 30 m or out of the map. Angles
// in the engine's convention (0 ahead, counter-clockwise).
inline LaserScan simulateScan(const movo::engine::FloatMap& map, double xMm, double yMm,
                              double headingRad, int beams = 361, double fovDeg = 180.0) {
  LaserScan scan;
  scan.startAngle = -fovDeg / 2.0;
  scan.endAngle = fovDeg / 2.0;
  scan.count = beams;
  const double step = (scan.endAngle - scan.startAngle) / beams;
  for (int i = 0; i < beams; ++i) {
    const double a = headingRad + (scan.startAngle + i * step) * 3.141592653589793 / 180.0;
    double range = -1.0;
    for (double r = 5.0; r <= 30000.0; r += 5.0) {
      const float v = cellAt(map, xMm + r * std::cos(a), yMm + r * std::sin(a));
      if (v < 0.0f) break;
      if (v >= 0.8f) {
        range = r;
        break;
      }
    }
    scan.ranges.push_back(range);
  }
  return scan;
}

}  // namespace test_world
