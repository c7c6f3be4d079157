// GridHostComp: the map server program. Hosts one GridHost component; the command
// line goes unchanged to the manager (-f rtc.conf, -o key:value, -p port ...).
#include <cstdlib>
#include <iostream>

#include "mapserver/grid_host.h"
#include "rtm/manager.h"

namespace {

void MyModuleInit(RTC::Manager* manager) {
  GridHostInit(manager);
  RTC::RTObject_impl* comp = manager->createComponent("GridHost");
  if (comp == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(MyModuleInit);
  manager->activateManager();
  manager->runManager();
  return 0;
}
