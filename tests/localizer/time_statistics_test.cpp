/*
 * Drives TimeStatistics with a clock the tests set by hand, so intervals have exact lengths and no
 * test has to wait. A start() and stop() pair on a slot records one interval, which the slot's
 * figures and the report are then checked against. The last test uses the real clock instead.
 */
#include "localizer/time_statistics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Shared by the tests and not reset between them, so they must depend on differences or set it
// themselves.
uint32_t fakeNow = 0;
uint32_t fakeClock() { return fakeNow; }

TEST(TimeStatistics, StopRecordsLastMaximumMinimumTotalAndCount) {
  TimeStatistics stats(fakeClock);
  const uint32_t intervals[] = {30, 10, 50, 20};
  for (uint32_t d : intervals) {
    // Time passing between stop() and the next start() must not enter the total: 30 + 10 + 50 + 20
    // = 110.
    fakeNow += 7;
    stats.start(0);
    fakeNow += d;
    stats.stop(0);
  }
  EXPECT_EQ(stats.count(0), 4u);
  EXPECT_EQ(stats.total(0), 110u);
  EXPECT_EQ(stats.maximum(0), 50u);
  EXPECT_EQ(stats.minimum(0), 10u);
  EXPECT_EQ(stats.last(0), 20u);
  EXPECT_EQ(stats.average(0), 27u);  // 110 / 4 in integer division
  EXPECT_EQ(stats.count(1), 0u);     // other slots untouched

  stats.resetSlot(0);
  EXPECT_EQ(stats.count(0), 0u);
  EXPECT_EQ(stats.maximum(0), 0u);
  EXPECT_EQ(stats.startTime(0), 0u);
}

TEST(TimeStatistics, FirstIntervalSetsMinimumEvenWhenZero) {
  TimeStatistics stats(fakeClock);
  stats.start(3);
  stats.stop(3);
  EXPECT_EQ(stats.minimum(3), 0u);
  EXPECT_EQ(stats.count(3), 1u);
  fakeNow += 5;
  stats.start(3);
  fakeNow += 4;
  stats.stop(3);
  // A recorded minimum of 0 must not be mistaken for "nothing recorded yet", or the 4 would
  // replace it.
  EXPECT_EQ(stats.minimum(3), 0u);
  EXPECT_EQ(stats.maximum(3), 4u);
}

TEST(TimeStatistics, OneWrapOfTheClockIsHarmless) {
  TimeStatistics stats(fakeClock);
  fakeNow = 0xFFFFFFF0u;
  stats.start(0);
  // Unsigned subtraction wraps as well: 0x10 - 0xFFFFFFF0 is 0x20 modulo 2^32.
  fakeNow = 0x10u;  // wrapped
  stats.stop(0);
  EXPECT_EQ(stats.last(0), 0x20u);
}

TEST(TimeStatistics, ReportBeforeAnyCycleShowsZeros) {
  TimeStatistics stats(fakeClock);
  fakeNow = 1000;
  // Slot 1 supplies the total time, 3500 - 1000 = 2500 ms. No cycle was recorded, so the average
  // must not divide by a count of 0.
  stats.start(1);
  fakeNow = 3500;
  stats.stop(1);
  std::ostringstream out;
  stats.writeReport(out);
  EXPECT_EQ(out.str(),
            "\n\nThe end of Localization.\n\n"
            "Total Execution Time : 2.5 [s]\n\n"
            "Required Time per cycle\n"
            "  Average : 0 [ms/cycle]\n"
            "  Maximum : 0 [ms]\n"
            "  Minimum : 0 [ms]\n\n");
}

TEST(TimeStatistics, SystemClockMovesForward) {
  TimeStatistics stats;
  stats.start(0);
  stats.stop(0);
  EXPECT_LT(stats.last(0), 1000u);
  EXPECT_EQ(stats.count(0), 1u);
}

}  // namespace
