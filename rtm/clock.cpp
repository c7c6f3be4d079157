/*
 * Reads the standard clocks: steady_clock for the counter, which setting the system time does not
 * disturb, and system_clock for time stamps.
 */
#include "rtm/clock.h"

#include <chrono>
#include <thread>

namespace rtm {

uint32_t millisecondClock() {
  auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  // Keeps the low 32 bits, so 4294967297 ms reads as 1.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void sleepMilliseconds(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

RTC::Time timeNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  RTC::Time t;
  // 1500000000 ns splits into 1 s and 500000000 ns.
  t.sec = static_cast<CORBA::ULong>(ns / 1000000000LL);
  t.nsec = static_cast<CORBA::ULong>(ns % 1000000000LL);
  return t;
}

}  // namespace rtm
