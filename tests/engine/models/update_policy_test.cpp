// The update policies: the motion gate's thresholds and the update on every cycle.
#include <gtest/gtest.h>

#include "engine/models/update_policy.h"

using movo::engine::EveryCycleUpdate;
using movo::engine::MotionGateUpdate;

// Runs the motion gate over a table of pose pairs, then the ungated policy once without motion.
// The distance threshold is inclusive: the move (90, 120) is exactly 150 long and must update.
// Travel or turn alone is enough, and the first flag forces an update at standstill.
TEST(MotionGateUpdate, UpdatesAfterEnoughTravelOrTurn) {
  const MotionGateUpdate gate(150.0, 0.35);
  struct Case {
    const char* name;
    PoseMm last, now;
    bool first, expected;
  } cases[] = {
      {"first cycle, no motion", {0, 0, 0}, {0, 0, 0}, true, true},
      {"standing still", {5, 5, 1}, {5, 5, 1}, false, false},
      {"just short of the distance", {0, 0, 0}, {149.9, 0, 0}, false, false},
      {"the distance", {0, 0, 0}, {90, 120, 0}, false, true},
      {"just short of the turn", {0, 0, 0.1}, {0, 0, 0.449}, false, false},
      {"the turn", {0, 0, 0.1}, {0, 0, 0.45}, false, true},
      {"small turn across +-pi", {0, 0, 3.1}, {0, 0, -3.1}, false, false},
      {"large turn across +-pi", {0, 0, 2.9}, {0, 0, -2.9}, false, true},
      {"turn back and forth is measured from the last update",
       {0, 0, 0},
       {0, 0, -0.36},
       false,
       true},
  };
  // Turns count the short way round: 3.1 to -3.1 is 2 pi - 6.2, about 0.08 and below 0.35, while
  // 2.9 to -2.9 is about 0.48.
  for (const Case& c : cases) {
    EXPECT_EQ(gate.shouldUpdate(c.last, c.now, c.first), c.expected) << c.name;
  }
  EXPECT_TRUE(EveryCycleUpdate().shouldUpdate({0, 0, 0}, {0, 0, 0}, false));
}
