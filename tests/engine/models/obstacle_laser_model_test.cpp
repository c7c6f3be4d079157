// The unexpected-obstacle term of the robust laser model: what one beam scores.
#include "engine/models/obstacle_laser_model.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_world.h"

using movo::engine::EndPointMm;
using movo::engine::FloatMap;
using movo::engine::LikelihoodFieldLaserModel;
using movo::engine::LikelihoodFieldOptions;
using movo::engine::ObstacleLaserModel;
using movo::engine::ObstacleTermOptions;

namespace {

// 10 m x 4 m: a wall across at x = 5.0-5.1 m (rows counted from the top), unknown
// ground beyond x = 8 m.
FloatMap twoRooms() {
  std::vector<std::string> rows(40, std::string(100, '.'));
  for (int x = 0; x < 100; ++x) rows[0][x] = rows[39][x] = '#';
  for (int y = 0; y < 40; ++y) {
    rows[y][0] = '#';
    rows[y][50] = rows[y][51] = '#';
    for (int x = 80; x < 100; ++x) rows[y][x] = '?';
  }
  return test_world::mapFromRows(rows);
}

TEST(ObstacleLaserModel, ShortReadingsScoreTheObstacleLevelTheRestAsTheField) {
  // From (1 m, 2 m) facing +x: one end point at a time. A reading that ends in free
  // space before the wall the beam would meet is an obstacle the map lacks; one on the
  // wall is a hit as before; one beyond the wall (it passed through) or on unknown
  // ground stays the field's, whatever the obstacle level.
  const FloatMap map = twoRooms();
  LikelihoodFieldOptions fieldOptions;
  fieldOptions.evidenceWeight = 1.0;
  ObstacleTermOptions obstacle;
  obstacle.shortShare = 0.3;
  ObstacleLaserModel model(fieldOptions, obstacle);
  LikelihoodFieldLaserModel field(fieldOptions);
  model.setMap(map);
  field.setMap(map);
  const double floor = 1.0 - fieldOptions.zHit;
  struct Case {
    const char* what;
    double x, y;         // end point, sensor frame (mm)
    bool obstacleLevel;  // scores the obstacle level (else the field's term)
  };
  const Case cases[] = {
      {"short, in the open", 2000.0, 0.0, true},
      {"short, at an angle", 1500.0, 1200.0, true},
      {"on the wall", 4000.0, 0.0, false},
      {"through the wall", 5500.0, 0.0, false},
      {"on unknown ground beyond", 7500.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<EndPointMm> point = {EndPointMm{c.x, c.y}};
    const double withTerm = model.evidenceFactor(point, 1000.0, 2000.0, 0.0);
    const double fieldOnly = field.evidenceFactor(point, 1000.0, 2000.0, 0.0);
    if (c.obstacleLevel) {
      EXPECT_LT(fieldOnly, floor + 0.01);
      EXPECT_NEAR(withTerm, obstacle.shortShare + floor, 1e-9);
    } else {
      EXPECT_DOUBLE_EQ(withTerm, fieldOnly);
    }
  }
  // The beam test itself: free up to the end point, or not.
  EXPECT_TRUE(model.freeUpToEnd(1000.0, 2000.0, 3000.0, 2000.0));
  EXPECT_FALSE(model.freeUpToEnd(1000.0, 2000.0, 6500.0, 2000.0));
  EXPECT_FALSE(model.freeUpToEnd(1000.0, 2000.0, 8500.0, 2000.0));
  // A sensor pose inside a wall sees nothing free.
  EXPECT_FALSE(model.freeUpToEnd(5050.0, 2000.0, 7000.0, 2000.0));
}

}  // namespace
