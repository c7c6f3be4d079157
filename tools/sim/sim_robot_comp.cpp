// SimRobotComp: hosts one SimRobot component. Options as for every component program
// (-f rtc.conf, -o key:value). The execution context rate (exec_cxt.periodic.rate)
// bounds how long a lockstep partner waits for the next frame after an estimate.

#include "rtm/component_program.h"
#include "rtm/rtm.h"
#include "tools/sim/sim_robot.h"

namespace {

const char* const kSimRobotSpec[] = {
    "implementation_id",
    "SimRobot",
    "type_name",
    "SimRobot",
    "description",
    "Simulated robot: odometry, laser, camera and stereo from a map and a route",
    "version",
    "1.0.0",
    "vendor",
    "movo.example.org",
    "category",
    "Simulator",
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

}  // namespace

int main(int argc, char** argv) {
  return rtm::runComponentProgram<movo::sim::SimRobot>(argc, argv, kSimRobotSpec);
}
