// Free TCP ports on the loopback interface for naming services and components
// started by tests.
#pragma once

namespace movo::test {

// A port that was free on 127.0.0.1 a moment ago (the kernel's choice for port 0).
// Another process may take it before the caller binds it; callers that start a
// server retry with a new port when the server does not come up.
int findFreeTcpPort();

// True if something accepts TCP connections on 127.0.0.1:`port`.
bool isTcpPortOpen(int port);

}  // namespace movo::test
