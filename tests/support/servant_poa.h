// A POA of its own for servants a test serves. Taking it down waits for the calls in
// progress on them: a peer process may still be finishing a call (its reply already
// sent) when the test tears down, and deactivate_object alone returns at once, leaving
// that call to end on a servant already deleted.
#pragma once

#include <omniORB4/CORBA.h>

namespace movo::test {

class ServantPoa {
 public:
  // A child of `parent` with the default policies (no implicit activation), sharing
  // the parent's manager, under a name unique in the process.
  explicit ServantPoa(PortableServer::POA_ptr parent);
  ~ServantPoa() { destroy(); }
  ServantPoa(const ServantPoa&) = delete;
  ServantPoa& operator=(const ServantPoa&) = delete;

  PortableServer::POA_ptr get() const { return poa_.in(); }
  // Deactivates every object and returns once their calls in progress are over; the
  // servants may be deleted after it. Never from inside a call (the ORB refuses).
  // Later calls do nothing.
  void destroy();

 private:
  PortableServer::POA_var poa_;
};

}  // namespace movo::test
