// LogPlayerComp: hosts one LogPlayer component.
#include <cstdlib>
#include <iostream>

#include "tools/player/log_player.h"

namespace {

const char* const kLogPlayerSpec[] = {
    "implementation_id",
    "LogPlayer",
    "type_name",
    "LogPlayer",
    "description",
    "Replays a recorded log folder onto the localizer's sensor ports",
    "version",
    "1.0.0",
    "vendor",
    "movo.example.org",
    "category",
    "Player",
    "activity_type",
    "PERIODIC",
    "kind",
    "DataFlowComponent",
    "max_instance",
    "1",
    "language",
    "C++",
    "lang_type",
    "compile",
    ""};

void LogPlayerInit(RTC::Manager* manager) {
  coil::Properties profile(kLogPlayerSpec);
  manager->registerFactory(profile, RTC::Create<movo::player::LogPlayer>,
                           RTC::Delete<movo::player::LogPlayer>);
}

void moduleInit(RTC::Manager* manager) {
  LogPlayerInit(manager);
  if (manager->createComponent("LogPlayer") == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RTC::Manager* manager = RTC::Manager::init(argc, argv);
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  manager->runManager();
  return 0;
}
