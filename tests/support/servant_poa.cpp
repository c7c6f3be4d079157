/*
 * Creates uniquely named child POAs under a given parent and takes each down once, waiting for
 * running calls.
 */
#include "tests/support/servant_poa.h"

#include <atomic>
#include <string>

namespace movo::test {

ServantPoa::ServantPoa(PortableServer::POA_ptr parent) {
  static std::atomic<unsigned> counter{0};
  const std::string name = "test-servants-" + std::to_string(counter++);
  PortableServer::POAManager_var manager = parent->the_POAManager();
  CORBA::PolicyList policies;
  poa_ = parent->create_POA(name.c_str(), manager.in(), policies);
}

void ServantPoa::destroy() {
  if (CORBA::is_nil(poa_.in())) return;
  // _retn() leaves poa_ nil, so the destructor does nothing after an explicit destroy().
  PortableServer::POA_var poa = poa_._retn();
  try {
    poa->destroy(false, true);
  } catch (const CORBA::Exception&) {
    // Already gone with the ORB.
  }
}

}  // namespace movo::test
