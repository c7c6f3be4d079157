// PoseFinderComp: the program hosting one Localization component.
#include <cstdlib>
#include <iostream>

#include "localizer/localization.h"

namespace {

// LocalizationInit has to come first, since createComponent can only build a component type that
// is already registered.
void LocalizationModuleInit(RTC::Manager* manager) {
  LocalizationInit(manager);
  RTC::RTObject_impl* component = manager->createComponent("Localization");
  if (component == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  // Must be set before activateManager, which calls it; runManager then blocks while the component
  // is served.
  manager->setModuleInitProc(LocalizationModuleInit);
  manager->activateManager();
  manager->runManager();
  return 0;
}
