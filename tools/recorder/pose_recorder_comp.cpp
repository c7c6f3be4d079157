// PoseRecorderComp: hosts one PoseRecorder component. Its execution context must run
// well above the frame rate (the default of 1000 Hz does), so no in-port buffer (8
// samples) overflows between two reads.
#include <cstdlib>
#include <iostream>

#include "tools/recorder/pose_recorder.h"

namespace {

const char* const kPoseRecorderSpec[] = {"implementation_id",
                                         "PoseRecorder",
                                         "type_name",
                                         "PoseRecorder",
                                         "description",
                                         "Writes estimated, paired and true poses to a CSV file",
                                         "version",
                                         "1.0.0",
                                         "vendor",
                                         "movo.example.org",
                                         "category",
                                         "Logger",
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

void PoseRecorderInit(RTC::Manager* manager) {
  coil::Properties profile(kPoseRecorderSpec);
  manager->registerFactory(profile, RTC::Create<movo::recorder::PoseRecorder>,
                           RTC::Delete<movo::recorder::PoseRecorder>);
}

void moduleInit(RTC::Manager* manager) {
  PoseRecorderInit(manager);
  if (manager->createComponent("PoseRecorder") == nullptr) {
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
