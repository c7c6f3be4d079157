#include "tests/support/client_orb.h"

#include <mutex>

namespace movo::test {

CORBA::ORB_ptr clientOrb() {
  static std::once_flag once;
  static CORBA::ORB_ptr orb = CORBA::ORB::_nil();
  std::call_once(once, [] {
    const char* args[] = {"movo-test", "-ORBgiopMaxMsgSize", "268435456",  // 256 MB
                          "-ORBclientCallTimeOutPeriod", "10000", "-ORBclientConnectTimeOutPeriod",
                          "3000",
                          // Objects a test serves itself are reachable on loopback only.
                          "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    int argc = 9;
    orb = CORBA::ORB_init(argc, const_cast<char**>(args));
  });
  return orb;
}

}  // namespace movo::test
