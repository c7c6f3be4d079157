// Platform clock helpers shared by the components: a millisecond counter for cycle
// statistics, a sleep, and the wall-clock time stamp carried by port data.
#ifndef RTM_CLOCK_H
#define RTM_CLOCK_H

#include <cstdint>

#include "BasicDataType.hh"

namespace rtm {

// Milliseconds of a monotonic clock, truncated to 32 bits: differences taken as
// uint32_t stay correct across one wrap (about 49.7 days).
uint32_t millisecondClock();
void sleepMilliseconds(unsigned ms);
// Wall-clock time (seconds and nanoseconds since the UNIX epoch) as port data carry it.
RTC::Time timeNow();
// Timer-resolution requests: there is nothing to adjust on this platform.
inline void requestTimerResolution(unsigned /*ms*/) {}
inline void releaseTimerResolution(unsigned /*ms*/) {}

}  // namespace rtm

#endif  // RTM_CLOCK_H
