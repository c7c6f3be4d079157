// GridHostComp: the map server program. Hosts one GridHost component; the command
// line goes unchanged to the manager (-f rtc.conf, -o key:value, -p port ...).
#include <cstdlib>
#include <iostream>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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
#ifdef __GLIBC__
  // The ORB serves each connection on a thread of its own, and glibc gives each thread
  // a malloc arena of its own that keeps what its replies freed: about 1 MB for every
  // localizer fetching the map at the same moment. Two arenas serve all threads.
  mallopt(M_ARENA_MAX, 2);
#endif
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(MyModuleInit);
  manager->activateManager();
  manager->runManager();
  return 0;
}
