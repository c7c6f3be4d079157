#include "localizer/time_statistics.h"

#include <cassert>
#include <chrono>

namespace {
// The platform has no adjustable timer resolution: the 1 ms requests of the component
// and of the statistics object are kept as calls so that the lifetime rules stay
// visible, and do nothing.
void requestTimerResolution() {}
void releaseTimerResolution() {}
}  // namespace

uint32_t systemMillisecondClock() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TimeStatistics::TimeStatistics(Clock clock) : clock_(clock ? clock : systemMillisecondClock) {
  requestTimerResolution();
  resetAll();
}

TimeStatistics::~TimeStatistics() {
  resetAll();
  releaseTimerResolution();
}

const StopwatchSlot& TimeStatistics::at(int slot) const {
  assert(slot >= 0 && slot < kSlotCount);
  return slots_[static_cast<std::size_t>(slot)];
}

StopwatchSlot& TimeStatistics::at(int slot) {
  assert(slot >= 0 && slot < kSlotCount);
  return slots_[static_cast<std::size_t>(slot)];
}

void TimeStatistics::resetSlot(int slot) { at(slot) = StopwatchSlot{}; }

void TimeStatistics::resetAll() {
  for (int i = 0; i < kSlotCount; ++i) resetSlot(i);
}

void TimeStatistics::start(int slot) { at(slot).startTime = clock_(); }

void TimeStatistics::stop(int slot) {
  StopwatchSlot& s = at(slot);
  s.last = clock_() - s.startTime;  // unsigned: survives one wrap of the clock
  if (s.last > s.maximum) s.maximum = s.last;
  if (s.count == 0 || s.last < s.minimum) s.minimum = s.last;
  s.total += s.last;
  s.count += 1;
}

uint32_t TimeStatistics::average(int slot) const {
  const StopwatchSlot& s = at(slot);
  return s.count == 0 ? 0 : s.total / s.count;
}

void TimeStatistics::writeReport(std::ostream& out) const {
  out << "\n\nThe end of Localization.\n\n"
      << "Total Execution Time : " << average(1) * 0.001 << " [s]\n\n"
      << "Required Time per cycle\n"
      << "  Average : " << average(0) << " [ms/cycle]\n"
      << "  Maximum : " << maximum(0) << " [ms]\n"
      << "  Minimum : " << minimum(0) << " [ms]\n\n";
}
