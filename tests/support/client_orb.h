// The test process's own ORB, used as a client of naming services and components.
#pragma once

#include <omniORB4/CORBA.h>

namespace movo::test {

// Initialised on first use with a 10 s call time-out, a 3 s connect time-out, a
// raised GIOP message limit (maps are large) and a loopback-only end point for
// objects the test serves itself (after activating the root POA's manager). Not duplicated; lives
// until exit. If something in the process initialised an ORB first, that one is returned.
CORBA::ORB_ptr clientOrb();

}  // namespace movo::test
