// LocalizerProbeComp: a small test component standing in for the robot's base and
// laser. While active it sends, once per execution, the odometry pose and a
// noise-free scan of one fixed pose in a map, and prints every estimate it receives
// on standard output, one line each:
//   estimate <sec> <nsec> <x> <y> <heading>
//   pair <sec> <nsec> <odo x> <odo y> <odo heading> <est x> <est y> <est heading>
// The map image and the pose come from the environment: MOVO_PROBE_MAP (grey image,
// 0.1 m cells) and MOVO_PROBE_POSE ("x y heading", metres and radians).
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "Tesk2.hh"
#include "rtm/component_program.h"
#include "rtm/rtm.h"
#include "tools/sim/laser_model.h"
#include "tools/sim/sim_map.h"

namespace {

// Describes the component in a table of keys and values, and implements it in one class; main
// passes both to runComponentProgram. Initialisation registers the ports and loads the map and the
// true pose, which stay unchanged afterwards. Each execution first empties the in-ports to
// standard output, then sends the pose and a scan simulated from it under one time stamp. Ports
// are bound to member samples: read() fills the bound sample and write() sends it.
const char* const probe_spec[] = {"implementation_id",
                                  "LocalizerProbe",
                                  "type_name",
                                  "LocalizerProbe",
                                  "description",
                                  "Sends poses and scans of a known pose, prints estimates",
                                  "version",
                                  "1.0.0",
                                  "vendor",
                                  "movo.example.org",
                                  "category",
                                  "Test",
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

class LocalizerProbe : public RTC::DataFlowComponentBase {
 public:
  explicit LocalizerProbe(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        poseOut_("RobotPose", pose_),
        rangeOut_("RangeData", range_),
        estimateIn_("EstimatedPose", estimate_),
        pairIn_("PosePair", pair_) {}

  RTC::ReturnCode_t onInitialize() override {
    addOutPort("RobotPose", poseOut_);
    addOutPort("RangeData", rangeOut_);
    addInPort("EstimatedPose", estimateIn_);
    addInPort("PosePair", pairIn_);
    const char* map_path = std::getenv("MOVO_PROBE_MAP");
    const char* pose_text = std::getenv("MOVO_PROBE_POSE");
    std::string error;
    // Without the variable, load() is skipped by the short circuit and the message shows empty
    // brackets, since error was never filled.
    if (!map_path || !map_.load(map_path, 0.1, &error)) {
      std::cerr << "LocalizerProbe: no map (" << error << ")\n";
      return RTC::RTC_ERROR;
    }
    // A string must not be built from a null pointer. The empty text makes the extraction below
    // fail, so an unset variable ends in the same error as a malformed one.
    std::istringstream in(pose_text ? pose_text : "");
    if (!(in >> truth_.x >> truth_.y >> truth_.heading)) {
      std::cerr << "LocalizerProbe: MOVO_PROBE_POSE must be \"x y heading\"\n";
      return RTC::RTC_ERROR;
    }
    return RTC::RTC_OK;
  }

  RTC::ReturnCode_t onExecute(RTC::UniqueId) override {
    // Loops until the port is empty, because several estimates can arrive between two executions
    // and each needs its own line.
    while (estimateIn_.read()) {
      // 17 significant digits let a double be read back exactly. std::endl flushes each line, so a
      // program reading the output through a pipe sees it at once.
      std::cout << std::setprecision(17) << "estimate " << estimate_.tm.sec << ' '
                << estimate_.tm.nsec << ' ' << estimate_.data.position.x << ' '
                << estimate_.data.position.y << ' ' << estimate_.data.heading << std::endl;
    }
    while (pairIn_.read()) {
      std::cout << std::setprecision(17) << "pair " << pair_.tm.sec << ' ' << pair_.tm.nsec << ' '
                << pair_.ododata.position.x << ' ' << pair_.ododata.position.y << ' '
                << pair_.ododata.heading << ' ' << pair_.estdata.position.x << ' '
                << pair_.estdata.position.y << ' ' << pair_.estdata.heading << std::endl;
    }
    // Counted up before use, so the first execution is frame 1 and is stamped 2001 seconds. Each
    // execution gets a new stamp that does not depend on the clock.
    ++frame_;
    RTC::Time tm;
    tm.sec = 2000 + static_cast<CORBA::ULong>(frame_);
    tm.nsec = 0;
    pose_.tm = tm;
    pose_.data.position.x = truth_.x;
    pose_.data.position.y = truth_.y;
    pose_.data.heading = truth_.heading;
    // The true pose is sent as odometry without error or movement, so a receiver's estimate can be
    // compared directly with the configured pose.
    poseOut_.write();

    movo::sim::LaserOptions options;
    // Switches off range noise, so differences between estimates do not come from noise added to
    // the ranges here.
    options.rangeNoise = 0.0;
    const movo::sim::LaserReading reading =
        movo::sim::simulateLaser(map_, truth_, options, 1, frame_);
    // The same stamp as the pose marks the two samples as taken together.
    range_.tm = tm;
    range_.data.startPosition = reading.startPosition;
    range_.data.endPosition = reading.endPosition;
    range_.data.dataInterval = reading.dataInterval;
    range_.data.scanInterval = 0;
    range_.data.dataGroupingNumber = 1;
    // The sequence must be sized before its elements are assigned; indexing does not make it grow.
    range_.data.distance.length(static_cast<CORBA::ULong>(reading.distance.size()));
    for (std::size_t i = 0; i < reading.distance.size(); ++i)
      range_.data.distance[static_cast<CORBA::ULong>(i)] = reading.distance[i];
    rangeOut_.write();
    return RTC::RTC_OK;
  }

 private:
  // Each sample is declared before the port bound to it, so it is constructed earlier and
  // destroyed later than that port. Keep this order when adding ports.
  Tesk::TimedPose2D pose_;
  RTC::OutPort<Tesk::TimedPose2D> poseOut_;
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData range_;
  RTC::OutPort<SensorRTC::LaserRangeSensor::idl::TimedMeasuredData> rangeOut_;
  Tesk::TimedPose2D estimate_;
  RTC::InPort<Tesk::TimedPose2D> estimateIn_;
  Movo::TimedEstimatedPose2D pair_;
  RTC::InPort<Movo::TimedEstimatedPose2D> pairIn_;
  movo::sim::SimMap map_;
  movo::sim::SimPose truth_;
  int frame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return rtm::runComponentProgram<LocalizerProbe>(argc, argv, probe_spec);
}
