// The changed world of the simulator: doors found in a hand-drawn map, which changes are
// drawn where (never on the route), repeatability by seed, and people that the laser
// sees and that stay out of the walls.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/sim/changed_world.h"
#include "tools/sim/laser_model.h"

namespace movo::sim {
namespace {

constexpr int kWidth = 40, kHeight = 30;

// 4 m x 3 m at 0.1 m: an outer wall, a wall two cells thick along y = 15..16 with two
// doors (x 4..11 and 27..34), and a 3 x 3 piece of furniture at (8..10, 5..7). The route
// runs along y = 2.2 m and then down through the right-hand door.
SimMap fixtureMap() {
  cv::Mat image(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
  auto set = [&](int cx, int cy) { image.at<unsigned char>(kHeight - 1 - cy, cx) = 255; };
  for (int x = 0; x < kWidth; ++x) set(x, 0), set(x, kHeight - 1);
  for (int y = 0; y < kHeight; ++y) set(0, y), set(kWidth - 1, y);
  for (int x = 0; x < kWidth; ++x) {
    if ((x >= 4 && x <= 11) || (x >= 27 && x <= 34)) continue;
    set(x, 15), set(x, 16);
  }
  for (int x = 8; x <= 10; ++x)
    for (int y = 5; y <= 7; ++y) set(x, y);
  return SimMap(image, 0.1);
}

std::vector<SimPose> fixtureRoute() {
  std::vector<SimPose> route;
  for (double x = 0.3; x <= 3.05; x += 0.1) route.push_back({x, 2.25, 0.0});
  for (double y = 2.25; y >= 0.5; y -= 0.1) route.push_back({3.05, y, -M_PI / 2});
  return route;
}

std::vector<double> frameTimes(std::size_t n) {
  std::vector<double> t(n);
  for (std::size_t k = 0; k < n; ++k) t[k] = 0.2 * k;
  return t;
}

int differingCells(const SimMap& a, const SimMap& b) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) n += a.occupied(x, y) != b.occupied(x, y);
  return n;
}

TEST(ChangedWorldTest, FindsTheDoorsOfTheFixture) {
  const std::vector<CellBox> doors = findDoors(fixtureMap());
  ASSERT_EQ(doors.size(), 2u);
  const CellBox expected[] = {{4, 15, 11, 16}, {27, 15, 34, 16}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(doors[i].x0, expected[i].x0);
    EXPECT_EQ(doors[i].x1, expected[i].x1);
    EXPECT_EQ(doors[i].y0, expected[i].y0);
    EXPECT_EQ(doors[i].y1, expected[i].y1);
  }
}

TEST(ChangedWorldTest, EachChangeIsDrawnAwayFromTheRoute) {
  const SimMap map = fixtureMap();
  const std::vector<SimPose> route = fixtureRoute();
  struct Case {
    const char* what;
    WorldOptions options;
  };
  std::vector<Case> cases(4);
  cases[0].what = "door closed";
  cases[0].options.doorsClosed = 1.0;
  cases[1].what = "furniture moved";
  cases[1].options.furnitureMoved = 1.0;
  cases[2].what = "boxes added";
  cases[2].options.furnitureAdded = 6;
  cases[3].what = "opening cut";
  cases[3].options.doorsOpened = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      c.options.seed = seed;
      const ChangedWorld world(map, route, frameTimes(route.size()), c.options);
      const SimMap& w = world.staticWorld();
      EXPECT_GT(differingCells(map, w), 0);
      // Nothing new within the clearance of the route (0.4 m: 4 cells).
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          if (!w.occupied(x, y) || map.occupied(x, y)) continue;
          for (const SimPose& p : route)
            ASSERT_GE(std::hypot((x + 0.5) * 0.1 - p.x, (y + 0.5) * 0.1 - p.y), 0.4)
                << "cell " << x << "," << y;
        }
    }
  }
  WorldOptions close;
  close.doorsClosed = 1.0;
  const ChangedWorld closed(map, route, frameTimes(route.size()), close);
  EXPECT_EQ(closed.changes().doors, 2);
  EXPECT_EQ(closed.changes().doorsClosed, 1);         // the route's door stays open
  EXPECT_TRUE(closed.staticWorld().occupied(7, 15));  // the other one is shut
  EXPECT_FALSE(closed.staticWorld().occupied(30, 15));
  WorldOptions move;
  move.furnitureMoved = 1.0;
  const ChangedWorld moved(map, route, frameTimes(route.size()), move);
  EXPECT_EQ(moved.changes().furniture, 1);
  EXPECT_EQ(moved.changes().moved, 1);
  EXPECT_FALSE(moved.staticWorld().occupied(9, 6));
  EXPECT_EQ(differingCells(map, moved.staticWorld()), 18);  // 9 cells gone, 9 elsewhere
}

TEST(ChangedWorldTest, TheSeedDecidesTheWorld) {
  const SimMap map = fixtureMap();
  const std::vector<SimPose> route = fixtureRoute();
  WorldOptions options;
  EXPECT_EQ(differingCells(map, ChangedWorld(map, route, {}, options).staticWorld()), 0);
  options.furnitureAdded = 5;
  options.seed = 3;
  const ChangedWorld a(map, route, {}, options), b(map, route, {}, options);
  EXPECT_EQ(differingCells(a.staticWorld(), b.staticWorld()), 0);
  options.seed = 4;
  EXPECT_GT(differingCells(a.staticWorld(), ChangedWorld(map, route, {}, options).staticWorld()),
            0);
  // The map given is never drawn into.
  EXPECT_FALSE(map.occupied(20, 10));
  EXPECT_EQ(differingCells(map, fixtureMap()), 0);
}

TEST(WalkingPeopleTest, RaysMeetTheNearestLegFromOutside) {
  const std::vector<Disc> legs = {{2.0, 0.0, 0.1}, {5.0, 0.0, 0.1}, {1.0, 0.0, 0.2}};
  struct Case {
    double x, y, angle, expected;
  } cases[] = {
      {1.0, 0.0, 0.0, 0.9},    // the first leg's near face
      {1.0, 0.0, M_PI, -1.0},  // behind: the disc holding the origin is ignored
      {3.0, 0.0, 0.0, 1.9},    // past the first leg
      {1.0, 0.3, 0.0, -1.0},   // passes beside both
      {1.0, 0.05, 0.0, 1.0 - std::sqrt(0.01 - 0.0025)},  // a grazing hit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " angle " << c.angle);
    EXPECT_NEAR(rayToDiscs(legs, c.x, c.y, c.angle, 10.0), c.expected, 1e-9);
  }
  EXPECT_LT(rayToDiscs(legs, 1.0, 0.0, 0.0, 0.5), 0.0);  // beyond the range
}

TEST(WalkingPeopleTest, PeopleStayOutOfWallsAndTheLaserSeesThem) {
  const SimMap map = fixtureMap();
  const std::vector<SimPose> route = fixtureRoute();
  WorldOptions options;
  options.people.count = 6;
  options.people.onRouteShare = 0.5;
  const ChangedWorld world(map, route, frameTimes(route.size()), options);
  int seen = 0, shortened = 0;
  for (std::size_t k = 0; k < route.size(); ++k) {
    const double t = 0.2 * k;
    const std::vector<Disc> legs = world.people().legsAt(t);
    for (const Disc& d : legs) {
      ASSERT_FALSE(map.occupiedAt(d.x, d.y)) << "leg in a wall at " << d.x << "," << d.y << " t "
                                             << t << " robot " << route[k].x << "," << route[k].y;
      ASSERT_GT(std::hypot(d.x - route[k].x, d.y - route[k].y), 0.3);
    }
    seen += static_cast<int>(legs.size());
    LaserOptions laser;
    laser.rangeNoise = 0.0;
    const LaserReading plain = simulateLaser(map, route[k], laser, 1, static_cast<int>(k));
    const LaserReading crowded = simulateLaser(map, route[k], laser, 1, static_cast<int>(k), legs);
    for (std::size_t i = 0; i < plain.distance.size(); ++i) {
      ASSERT_LE(crowded.distance[i], plain.distance[i] == 0 ? INT32_MAX : plain.distance[i]);
      shortened += crowded.distance[i] != plain.distance[i];
    }
  }
  EXPECT_GT(seen, 0);
  EXPECT_GT(shortened, 0);
}

}  // namespace
}  // namespace movo::sim
