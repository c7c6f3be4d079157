// The entry of a program that hosts one component: the factory is registered with
// the component's profile, one component is created, and the manager runs until it
// shuts down (SIGINT/SIGTERM, or exit through a tool).
//
//   int main(int argc, char** argv) {
//     return rtm::runComponentProgram<MyComponent>(argc, argv, my_component_spec);
//   }
#ifndef RTM_COMPONENT_PROGRAM_H
#define RTM_COMPONENT_PROGRAM_H

#include <cstdlib>
#include <iostream>

#include "rtm/manager.h"
#include "rtm/properties.h"

namespace rtm {

namespace detail {

// The manager takes a plain function as module-init procedure, so the profile of the
// one component type of the program is held here.
template <class Component>
struct SingleComponentProgram {
  static const char* const* profileSpec;

  static void moduleInit(RTC::Manager* manager) {
    coil::Properties profile(profileSpec);
    manager->registerFactory(profile, RTC::Create<Component>, RTC::Delete<Component>);
    if (manager->createComponent(profile.getProperty("type_name").c_str()) == nullptr) {
      std::cerr << "Component create failed." << std::endl;
      std::abort();
    }
  }
};

template <class Component>
const char* const* SingleComponentProgram<Component>::profileSpec = nullptr;

}  // namespace detail

// Runs the program; returns its exit status (1 when the manager cannot start).
// profileSpec: {"key", "value", ..., ""} with at least "type_name".
template <class Component>
int runComponentProgram(int argc, char** argv, const char* const profileSpec[]) {
  detail::SingleComponentProgram<Component>::profileSpec = profileSpec;
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(&detail::SingleComponentProgram<Component>::moduleInit);
  if (!manager->activateManager()) return 1;
  manager->runManager();
  return 0;
}

}  // namespace rtm

#endif  // RTM_COMPONENT_PROGRAM_H
