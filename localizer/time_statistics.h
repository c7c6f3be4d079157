// Run-time statistics of the localizer: eight stopwatch slots on the system millisecond
// clock. The component uses slot 0 for the engine cycle and slot 1 for the whole active
// period; slots 2 to 7 exist but are never started.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

// One stopwatch. All fields but count are milliseconds of the millisecond clock.
struct StopwatchSlot {
  uint32_t startTime = 0;  // clock reading at the last start
  uint32_t total = 0;      // sum of the measured intervals
  uint32_t maximum = 0;    // largest measured interval
  uint32_t minimum = 0;    // smallest measured interval
  uint32_t last = 0;       // most recent measured interval
  uint32_t count = 0;      // number of measured intervals
};

class TimeStatistics {
 public:
  static constexpr int kSlotCount = 8;
  // A millisecond counter that may wrap at 32 bits.
  using Clock = uint32_t (*)();

  // Requests the 1 ms timer resolution and resets every slot. The clock defaults to
  // the monotonic system millisecond clock; tests pass their own.
  explicit TimeStatistics(Clock clock = nullptr);
  // Resets every slot and releases the timer resolution.
  ~TimeStatistics();
  TimeStatistics(const TimeStatistics&) = delete;
  TimeStatistics& operator=(const TimeStatistics&) = delete;

  // Slot indices must be 0..7 (asserted).
  void resetSlot(int slot);
  void resetAll();
  void start(int slot);
  // Measures clock now minus the start time as an unsigned 32-bit difference, so one
  // wrap of the clock between start and stop is harmless.
  void stop(int slot);

  // total / count in integer division; 0 before the first interval.
  uint32_t average(int slot) const;
  uint32_t maximum(int slot) const { return at(slot).maximum; }
  uint32_t minimum(int slot) const { return at(slot).minimum; }
  uint32_t total(int slot) const { return at(slot).total; }
  uint32_t startTime(int slot) const { return at(slot).startTime; }
  uint32_t last(int slot) const { return at(slot).last; }
  uint32_t count(int slot) const { return at(slot).count; }

  // The end-of-run text of the localizer: whole active time (slot 1) in seconds and
  // the average, maximum and minimum engine cycle time (slot 0) in milliseconds.
  void writeReport(std::ostream& out) const;

 private:
  const StopwatchSlot& at(int slot) const;
  StopwatchSlot& at(int slot);

  Clock clock_;
  std::array<StopwatchSlot, kSlotCount> slots_{};
};

// The monotonic system millisecond clock truncated to 32 bits.
uint32_t systemMillisecondClock();
