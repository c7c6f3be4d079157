// The Localization component: its ports and parameters, activation (first pose, map,
// initial particles, engine), one engine cycle per execution and the estimate's outputs.
#include "localizer/localization.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "engine/models/filter_profile.h"
#include "engine/models/recovery.h"
#include "engine/random_source.h"
#include "input/number_text.h"
#include "input/pose_mm.h"
#include "input/slam_input.h"
#include "localizer/map_acquisition.h"
#include "localizer/port_conversion.h"
#include "localizer/time_statistics.h"
#include "localizer/view_record.h"

using movo::engine::FilterProfile;
using movo::engine::FloatMap;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::initialPoseProblem;
using movo::engine::kMaxParticles;
using movo::engine::LocalizationEngine;
using movo::engine::LocalizationState;
using movo::engine::makeProfile;
using movo::engine::particleSpread;
using movo::engine::placeParticles;
using movo::engine::ProfileParameter;
using movo::engine::readRobustParameters;
using movo::engine::RecoveryStatus;
using movo::engine::recoveryStatus;
using movo::engine::robustParameterList;
using movo::engine::robustParameterProblem;
using movo::engine::seedRandomSource;

namespace {

// clang-format off
const char* const localization_spec[] = {
  "implementation_id", "Localization",
  "type_name",         "Localization",
  "description",       "Localization",
  "version",           "1.0.0",
  "vendor",            "movo.example.org",
  "category",          "Category",
  "activity_type",     "PERIODIC",
  "kind",              "DataFlowComponent",
  "max_instance",      "0",
  "language",          "C++",
  "lang_type",         "compile",
  "conf.default.Particle",       "100",
  "conf.default.debug_window",   "0",
  "conf.default.USE_INIT_POSE",  "0",
  "conf.default.INIT_X",         "0.0",
  "conf.default.INIT_Y",         "0.0",
  "conf.default.INIT_HEADING",   "0.0",
  "conf.default.threads",        "0",
  "conf.default.profile",        "classic",
  "conf.default.seed",           "0",
  "conf.default.laser_offset_x",   "0.0",
  "conf.default.laser_offset_y",   "0.0",
  "conf.default.laser_offset_yaw", "0.0",
  "conf.default.stale_input_s",    "1.0",
  "conf.__widget__.Particle",      "text",
  "conf.__widget__.debug_window",  "text",
  "conf.__widget__.USE_INIT_POSE", "text",
  "conf.__widget__.INIT_X",        "text",
  "conf.__widget__.INIT_Y",        "text",
  "conf.__widget__.INIT_HEADING",  "text",
  ""};
// clang-format on

constexpr double kMmPerMetre = 1000.0;
// Farthest laser from the robot's centre, and the largest turn of its zero direction.
constexpr double kMaxLaserOffsetM = 100.0;
constexpr double kMaxLaserOffsetYawRad = 4.0 * M_PI;
constexpr unsigned kTimerResolutionMs = 1;
// Longest stale_input_s, and the state that says stale input on "LocalizationQuality".
constexpr double kMaxStaleInputS = 3600.0;
constexpr double kStaleInputState = 3.0;
// Statistics slots: one engine cycle, and the whole active period.
constexpr int kCycleSlot = 0;
constexpr int kActiveSlot = 1;

// The fetched map as the engine's plain map record; its cells are moved, not copied.
// The map was checked to hold exactly width x height cells.
FloatMap floatMapFromReply(GlobalMapData&& reply) {
  FloatMap map;
  map.xScale = reply.mapconfig.xScale;
  map.yScale = reply.mapconfig.yScale;
  map.width = static_cast<int>(reply.mapconfig.width);
  map.height = static_cast<int>(reply.mapconfig.height);
  map.cells = std::move(reply.cells);
  return map;
}

// Why text is no whole number from minimum to maximum (empty when it is one).
std::string wholeNumberProblem(const std::string& text, long long minimum, long long maximum) {
  long long value = 0;
  if (wholeNumberIn(text, minimum, maximum, value)) return std::string();
  return "must be a whole number from " + std::to_string(minimum) + " to " +
         std::to_string(maximum);
}

// Why text is no finite number within +-limit (unit for the message).
std::string finiteNumberProblem(const std::string& text, double limit, const char* unit) {
  double value = 0.0;
  if (finiteNumberIn(text, -limit, limit, value)) return std::string();
  std::ostringstream why;
  why << "must be a number of " << unit << " from " << -limit << " to " << limit;
  return why.str();
}

// Writes through to another stream buffer and keeps the last complete non-empty line
// (unbuffered: meant for the few lines of an activation).
class LastLineTee : public std::streambuf {
 public:
  explicit LastLineTee(std::streambuf* target) : target_(target) {}
  const std::string& lastLine() const { return last_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    target_->sputc(static_cast<char>(c));
    if (c == '\n') {
      if (!current_.empty()) last_ = current_;
      current_.clear();
    } else {
      current_ += static_cast<char>(c);
    }
    return c;
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::string current_;
  std::string last_;
};

// Time stamps of samples.
bool sameTime(const RTC::Time& a, const RTC::Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
bool earlierTime(const RTC::Time& a, const RTC::Time& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}
// A zero stamp is no stamp.
bool isStamped(const RTC::Time& t) { return t.sec != 0 || t.nsec != 0; }

}  // namespace

Localization::Localization(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      m_rangeDataIn("RangeData", m_rangeData),
      m_robotPoseIn("RobotPose", m_robotPose),
      m_imageIn("Image", m_image),
      m_stereoDataIn("StereoData", m_stereoData),
      m_estimatedPoseOut("EstimatedPose", m_estimatedPose),
      m_posePairOut("PosePair", m_posePair),
      m_qualityOut("LocalizationQuality", m_quality),
      m_viewOut("LocalizationView", m_view),
      m_mapServicePort("AbsoluteMapService"),
      m_rangeIn("range", m_range),
      m_odometryIn("odometry", m_odometry),
      m_worldPoseOut("estimatedPose", m_worldPose),
      m_ogMapServerPort("mapServer") {
  std::cerr << "--------------------------------------------------\n"
            << "  Localization (Ver. 8th October 2011)\n"
            << "--------------------------------------------------\n\n";
  rtm::requestTimerResolution(kTimerResolutionMs);
}

Localization::~Localization() {
  m_engine.reset();
  m_input.reset();
  m_statistics.reset();
  rtm::releaseTimerResolution(kTimerResolutionMs);
}

RTC::ReturnCode_t Localization::onInitialize() {
  addInPort("RangeData", m_rangeDataIn);
  addInPort("RobotPose", m_robotPoseIn);
  addInPort("Image", m_imageIn);
  addInPort("StereoData", m_stereoDataIn);
  addOutPort("EstimatedPose", m_estimatedPoseOut);
  addOutPort("PosePair", m_posePairOut);
  addOutPort("LocalizationQuality", m_qualityOut);
  addOutPort("LocalizationView", m_viewOut);

  m_mapServicePort.registerConsumer("AbsoluteMapService", "Movo::AbsoluteMapService", m_mapService);
  addPort(m_mapServicePort);
  addInPort("range", m_rangeIn);
  addInPort("odometry", m_odometryIn);
  addOutPort("estimatedPose", m_worldPoseOut);
  m_ogMapServerPort.registerConsumer("mapServer", "RTC::OGMapServer", m_ogMapServer);
  addPort(m_ogMapServerPort);

  bindParameter("Particle", m_particle, "100");
  bindParameter("debug_window", m_debugWindow, "0");
  bindParameter("USE_INIT_POSE", m_useInitPose, "0");
  bindParameter("INIT_X", m_initX, "0.0");
  bindParameter("INIT_Y", m_initY, "0.0");
  bindParameter("INIT_HEADING", m_initHeading, "0.0");
  bindParameter("threads", m_threads, "0");
  bindParameter("profile", m_profile, "classic");
  bindParameter("seed", m_seed, "0");
  bindParameter("laser_offset_x", m_laserOffsetX, "0.0");
  bindParameter("laser_offset_y", m_laserOffsetY, "0.0");
  bindParameter("laser_offset_yaw", m_laserOffsetYaw, "0.0");
  bindParameter("stale_input_s", m_staleInputS, "1.0");
  for (const ProfileParameter& parameter : robustParameterList()) {
    // The component searches the map beside the filter, so that no cycle waits for a
    // search (the offline runner's default waits, so that its runs repeat), on four
    // threads (the same hypotheses as on one, sooner on a large map).
    const std::string defaultValue = parameter.name == "recovery_async" ? std::string("1")
                                     : parameter.name == "recovery_search_threads"
                                         ? std::string("4")
                                         : parameter.defaultValue;
    bindParameter(parameter.name.c_str(), m_profileValues[parameter.name], defaultValue.c_str());
    const std::string name = parameter.name;
    getConfigAdmin().setParameterCheck(
        name, [name](const std::string& text) { return robustParameterProblem(name, text); });
  }
  // Values are checked when they are set: a refused one leaves the last accepted value
  // in place (and is what the next activation uses).
  RTC::ConfigAdmin& config = getConfigAdmin();
  config.setParameterCheck("Particle", [](const std::string& text) {
    return wholeNumberProblem(text, 1, kMaxParticles);
  });
  config.setParameterCheck("USE_INIT_POSE",
                           [](const std::string& text) { return wholeNumberProblem(text, 0, 1); });
  config.setParameterCheck("debug_window",
                           [](const std::string& text) { return wholeNumberProblem(text, 0, 1); });
  config.setParameterCheck("INIT_X", [](const std::string& text) {
    return finiteNumberProblem(text, kMaxPlausiblePositionM, "m");
  });
  config.setParameterCheck("INIT_Y", [](const std::string& text) {
    return finiteNumberProblem(text, kMaxPlausiblePositionM, "m");
  });
  config.setParameterCheck("INIT_HEADING", [](const std::string& text) {
    return finiteNumberProblem(text, kMaxPlausibleHeadingRad, "rad");
  });
  for (const char* name : {"laser_offset_x", "laser_offset_y"}) {
    config.setParameterCheck(name, [](const std::string& text) {
      return finiteNumberProblem(text, kMaxLaserOffsetM, "m");
    });
  }
  config.setParameterCheck("laser_offset_yaw", [](const std::string& text) {
    return finiteNumberProblem(text, kMaxLaserOffsetYawRad, "rad");
  });
  config.setParameterCheck("stale_input_s", [](const std::string& text) {
    double value = 0.0;
    return finiteNumberIn(text, 0.0, kMaxStaleInputS, value)
               ? std::string()
               : std::string("must be a number of seconds from 0 (never) to 3600");
  });
  config.setParameterCheck("profile", [](const std::string& text) {
    return text == "classic" || text == "robust" ? std::string() : "must be classic or robust";
  });
  return RTC::RTC_OK;
}

bool Localization::waitCancelled() {
  return m_cancelWaits || getManager().isShutdownRequested() || isExiting();
}

RTC::ReturnCode_t Localization::onActivated(RTC::UniqueId /*ec_id*/) {
  m_engine.reset();
  m_input.reset();
  m_statistics.reset();
  m_cancelWaits = false;
  // The messages of the activation go to the error stream as ever; the last line of a
  // failed one is kept as the component's word on the failure for tools.
  LastLineTee tee(std::cerr.rdbuf());
  std::ostream report(&tee);
  auto fail = [&](const std::string& line) {
    report << line << "\n";
    setFailureMessage(line);
    return RTC::RTC_ERROR;
  };

  if (m_particle < 1 || m_particle > kMaxParticles) {
    return fail("Particle is " + std::to_string(m_particle) + " but must be from 1 to " +
                std::to_string(kMaxParticles) + "; Localization is not activated.");
  }
  if (m_useInitPose != 0) {
    const std::string problem = initialPoseProblem(m_initX, m_initY, m_initHeading);
    if (!problem.empty())
      return fail("USE_INIT_POSE is 1, but " + problem + "; Localization is not activated.");
  }

  std::optional<FilterProfile> profile =
      makeProfile(m_profile, readRobustParameters(m_profileValues, std::cerr));
  if (!profile) {
    return fail("profile is \"" + m_profile +
                "\" but must be classic or robust; Localization is not activated.");
  }
  const LaserMount configuredMount{m_laserOffsetX, m_laserOffsetY, m_laserOffsetYaw};
  if (!configuredMount.isFinite() || std::fabs(m_laserOffsetX) > kMaxLaserOffsetM ||
      std::fabs(m_laserOffsetY) > kMaxLaserOffsetM ||
      std::fabs(m_laserOffsetYaw) > kMaxLaserOffsetYawRad) {
    return fail(
        "laser_offset_x, laser_offset_y and laser_offset_yaw must be finite, within 100 m and 4 pi "
        "rad; Localization is not activated.");
  }
  // Seeded before the initial set is placed, so that the whole activation repeats.
  if (m_seed != 0) seedRandomSource(static_cast<unsigned>(m_seed));

  m_input = std::make_unique<SLAMinput>();
  m_laserMount = configuredMount;
  m_mapPlacement = MapPlacement();
  m_saidGeometry = false;
  m_saidPoseDropped = false;
  m_saidScanDropped = false;
  m_cycled = false;
  m_poseRepeatsCycle = false;
  m_recentPoses.clear();
  m_framesStamped = false;
  m_cameraWait = true;
  m_scanTime = RTC::Time{};
  m_cameraTime = RTC::Time{};
  m_poseSource = choosePort(m_robotPoseIn.connectionCount(), m_odometryIn.connectionCount(),
                            "RobotPose", "odometry", "odometry poses");
  m_scanSource = choosePort(m_rangeDataIn.connectionCount(), m_rangeIn.connectionCount(),
                            "RangeData", "range", "scans");
  const CancelCheck cancelled = [this] { return waitCancelled(); };
  while (!readRobotPose()) {
    std::cerr << "Waiting input initial pose.\n";
    if (!sleepUnlessCancelled(kRetryIntervalMs, cancelled)) {
      m_input.reset();
      return fail("Waiting for the initial pose was called off; Localization is not activated.");
    }
  }

  // The laser's pose from the scan waiting beside the first pose, when the scans carry it,
  // so that the starting odometry is already taken at the laser.
  if (m_scanSource != InputPort::kSpecified) {
    RTC::RangeData waiting;
    if (m_rangeIn.peekNewest(waiting)) {
      const std::optional<LaserMount> mount = laserMountFromGeometry(waiting.geometry);
      if (mount && !mount->isZero()) setLaserMount(*mount);
    }
  }

  std::optional<InitialParticleSet> initial;
  try {
    initial = createInitialParticles(profile->wholeMap, report);
  } catch (const std::bad_alloc&) {
    report << "Not enough memory for the map and " << m_particle << " particles.\n";
  }
  if (!initial) {
    const std::string why = tee.lastLine();
    m_globalMap.reset();
    m_input.reset();
    std::cerr << "Localization is not activated.\n";
    setFailureMessage(why.empty() ? "Localization is not activated." : why);
    return RTC::RTC_ERROR;
  }

  m_engine =
      std::make_unique<LocalizationEngine>(m_particle, m_input.get(), false, m_debugWindow != 0,
                                           std::move(*initial), std::move(*profile));
  if (m_globalMap) m_engine->setGlobalMap(std::move(*m_globalMap));
  m_globalMap.reset();
  // Worker threads of the particle updates; the results do not depend on the count.
  if (m_threads < 0) {
    std::cerr << "threads is " << m_threads << "; the particle updates use all hardware threads.\n";
  }
  m_engine->setThreadCount(m_threads < 0 ? 0 : m_threads);
  // The pose waited for is the starting odometry, not one to run a cycle on.
  m_recentPoses.clear();
  m_statistics = std::make_unique<TimeStatistics>();
  m_statistics->start(kActiveSlot);
  m_cycles = 0;
  m_quality.data.length(0);
  m_lastInputTime = std::chrono::steady_clock::now();
  m_inputStale = false;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Localization::onExecute(RTC::UniqueId /*ec_id*/) {
  if (!m_engine || !m_input || !m_statistics) return RTC::RTC_OK;
  m_statistics->start(kCycleSlot);
  readRobotPose();
  readLaserScan();
  readStereoAndImage();
  if (m_input->isPoseNew() && m_input->isLaserNew() && m_poseRepeatsCycle &&
      (m_scanTime.sec != m_cycleScanTime.sec || m_scanTime.nsec != m_cycleScanTime.nsec)) {
    m_input->takeRobotPose();  // an old pose beside the next frame's scan (see the header)
  }
  if (answerRepeatedFrame()) return RTC::RTC_OK;
  if (pairScanWithPose()) {
    // Camera data of a later frame waits outside the buffer during this cycle.
    cv::Mat laterImage;
    std::optional<StereoGrid> laterStereo;
    if (m_input->isImageNew() && sameTime(m_cameraTime, m_scanTime)) m_cameraWait = true;
    if (m_framesStamped && m_input->isImageNew() && !sameTime(m_cameraTime, m_scanTime)) {
      cv::Mat image = m_input->takeImage();
      StereoGrid stereo = m_input->takeStereo();
      if (earlierTime(m_scanTime, m_cameraTime)) {
        laterImage = std::move(image);
        laterStereo = std::move(stereo);
      }
    }
    const auto cycleStart = std::chrono::steady_clock::now();
    m_engine->processCycle();
    if (laterStereo) {
      m_input->setImage(laterImage);
      m_input->setStereo(std::move(*laterStereo));
    }
    const std::chrono::duration<double, std::milli> cycleTime =
        std::chrono::steady_clock::now() - cycleStart;
    ++m_cycles;
    m_cycled = true;
    m_cyclePoseTime = m_lastRobotPose.tm;
    m_cycleScanTime = m_scanTime;
    m_cycleOdometryMm = m_lastOdometryMm;
    // The poses up to the one this cycle used, and copies of it, are spent.
    const auto last = std::find_if(
        m_recentPoses.rbegin(), m_recentPoses.rend(),
        [&](const ReceivedPose& p) { return sameTime(p.record.tm, m_lastRobotPose.tm); });
    m_recentPoses.erase(m_recentPoses.begin(), last.base());
    writeEstimatedPose();
    writeQuality();
    writeView(cycleTime.count());
    m_statistics->stop(kCycleSlot);
    const auto now = std::chrono::steady_clock::now();
    if (m_inputStale) {
      const std::chrono::duration<double> without = now - m_lastInputTime;
      std::cerr << "Input again after " << without.count()
                << " s without new odometry and scans.\n";
      m_inputStale = false;
    }
    m_lastInputTime = now;
  } else if (m_staleInputS > 0.0) {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> stale(m_staleInputS);
    if (now - m_lastInputTime >= stale && (!m_inputStale || now - m_lastStaleReport >= stale)) {
      if (!m_inputStale) {
        std::cerr << "No new odometry and scan for " << m_staleInputS
                  << " s: input stale (state 3 on \"LocalizationQuality\" every " << m_staleInputS
                  << " s until it comes).\n";
      }
      m_inputStale = true;
      m_lastStaleReport = now;
      writeStaleInput();
    }
  }
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Localization::onDeactivated(RTC::UniqueId /*ec_id*/) {
  if (m_engine) {
    // What the connections could not deliver, or not confirm (a put that timed out on
    // a cut or lossy link may still arrive late): with the count written, a reader
    // can account for every estimate that is missing at its end.
    std::cerr << "Estimates written: " << m_cycles
              << "; samples not confirmed by a peer since the start: "
              << "EstimatedPose " << m_estimatedPoseOut.samplesLost() << ", PosePair "
              << m_posePairOut.samplesLost() << ", estimatedPose " << m_worldPoseOut.samplesLost()
              << ", LocalizationQuality " << m_qualityOut.samplesLost() << ".\n";
  }
  if (m_statistics) {
    m_statistics->stop(kActiveSlot);
    m_statistics->writeReport(std::cout);
    std::cout.flush();
  }
  m_engine.reset();
  m_input.reset();
  m_statistics.reset();
  return RTC::RTC_OK;
}

Localization::InputPort Localization::choosePort(std::size_t specifiedConnections,
                                                 std::size_t communityConnections,
                                                 const char* specified, const char* community,
                                                 const char* what) {
  if (specifiedConnections > 0 && communityConnections > 0) {
    std::cerr << "\"" << specified << "\" and \"" << community << "\" are both connected: " << what
              << " are read from \"" << specified << "\" in this activation and samples on \""
              << community << "\" are dropped.\n";
  }
  if (specifiedConnections > 0) return InputPort::kSpecified;
  if (communityConnections > 0) return InputPort::kCommunity;
  return InputPort::kUndecided;
}

void Localization::setLaserMount(const LaserMount& mount) {
  if (mount == m_laserMount) return;
  if (!m_saidGeometry) {
    std::cerr << "The laser sits at (" << mount.x << " m, " << mount.y << " m, " << mount.yaw
              << " rad) on the robot, as its scans on \"range\" say";
    if (!LaserMount{m_laserOffsetX, m_laserOffsetY, m_laserOffsetYaw}.isZero()) {
      std::cerr << " (laser_offset_x, laser_offset_y, laser_offset_yaw are not used)";
    }
    std::cerr << ".\n";
    m_saidGeometry = true;
  }
  m_laserMount = mount;
  // A pose not yet taken by the engine is moved to the new mount.
  if (m_input && m_input->isPoseNew()) {
    const PoseMm laser = laserPoseFromRobot(m_lastOdometryMm, m_laserMount);
    m_input->setRobotPose(laser.x, laser.y, laser.heading);
  }
}

namespace {

// Drains a port whose samples this activation does not read; says so once.
template <class Port>
void dropUnread(Port& port, const char* name, const char* used, bool& said) {
  if (!port.isNew()) return;
  while (!port.isEmpty()) port.read();
  if (said) return;
  said = true;
  std::cerr << "Samples on \"" << name << "\" dropped: this activation reads \"" << used << "\".\n";
}

}  // namespace

bool Localization::repeatsLastCycle(const RTC::Time& stamp, const PoseMm& odometryMm) const {
  // A source that stamps nothing (zero) cannot be told to repeat itself.
  if (!m_cycled || (stamp.sec == 0 && stamp.nsec == 0)) return false;
  return stamp.sec == m_cyclePoseTime.sec && stamp.nsec == m_cyclePoseTime.nsec &&
         odometryMm.x == m_cycleOdometryMm.x && odometryMm.y == m_cycleOdometryMm.y &&
         odometryMm.heading == m_cycleOdometryMm.heading;
}

bool Localization::answerRepeatedFrame() {
  if (!m_cycled || !m_input->isLaserNew() || !isStamped(m_scanTime) ||
      !sameTime(m_scanTime, m_cycleScanTime)) {
    return false;
  }
  const auto isCopy = [&](const ReceivedPose& p) {
    return repeatsLastCycle(p.record.tm, p.odometryMm);
  };
  const auto copy = std::find_if(m_recentPoses.begin(), m_recentPoses.end(), isCopy);
  if (copy == m_recentPoses.end()) return false;
  // The engine is as the last cycle left it: the same estimate, stamped with the copy's
  // (the cycle's) pose; a newer frame's pose read meanwhile stays the buffer's.
  const Tesk::TimedPose2D newest = m_lastRobotPose;
  m_lastRobotPose = copy->record;
  m_recentPoses.erase(std::remove_if(m_recentPoses.begin(), m_recentPoses.end(), isCopy),
                      m_recentPoses.end());
  m_input->takeLaserScan();
  if (m_poseRepeatsCycle) m_input->takeRobotPose();
  std::cerr << "Frame sent again: the estimate of its cycle written again\n";
  writeEstimatedPose();
  writeQuality();
  m_lastRobotPose = newest;
  return true;
}

bool Localization::pairScanWithPose() {
  if (!m_input->isLaserNew()) return false;
  if (!isStamped(m_scanTime)) return m_input->isPoseNew();
  const auto own =
      std::find_if(m_recentPoses.begin(), m_recentPoses.end(),
                   [&](const ReceivedPose& p) { return sameTime(p.record.tm, m_scanTime); });
  if (own == m_recentPoses.end()) {
    // Its pose may still be on its way while no later one has come, for a short while
    // (a source whose stamps only once happened to agree must not stall the filter);
    // otherwise it is lost or the stamps are not a frame's: the newest new pose.
    const bool laterPose =
        std::any_of(m_recentPoses.begin(), m_recentPoses.end(),
                    [&](const ReceivedPose& p) { return earlierTime(m_scanTime, p.record.tm); });
    const bool mayCome =
        m_framesStamped && !laterPose &&
        static_cast<uint32_t>(rtm::millisecondClock() - m_scanReadMs) < kPoseWaitMs;
    return !mayCome && m_input->isPoseNew();
  }
  m_framesStamped = true;
  // Once camera data has come, a frame waits (as for its pose) for its own camera data
  // while none of a later frame has come; a wait that ends without it says the camera
  // stamps by another clock, and the next frames wait no more until a cycle meets camera
  // data of its own stamp.
  if (m_cameraWait && isStamped(m_cameraTime) &&
      !(m_input->isImageNew() && sameTime(m_cameraTime, m_scanTime))) {
    const bool laterCamera = m_input->isImageNew() && earlierTime(m_scanTime, m_cameraTime);
    if (!laterCamera) {
      if (static_cast<uint32_t>(rtm::millisecondClock() - m_scanReadMs) < kPoseWaitMs) return false;
      m_cameraWait = false;
    }
  }
  m_lastRobotPose = own->record;
  m_lastOdometryMm = own->odometryMm;
  const PoseMm laser = laserPoseFromRobot(own->odometryMm, m_laserMount);
  m_input->setRobotPose(laser.x, laser.y, laser.heading);
  return true;
}

void Localization::rememberPose(const RTC::Time& stamp, const RTC::Pose2D& data) {
  std::ostringstream ignored;  // a bad sample behind a newer one is dropped silently
  const std::optional<PoseMm> pose = robotPoseFromPort(data, ignored);
  if (!pose) return;
  if (m_recentPoses.size() >= kRecentPoses) m_recentPoses.pop_front();
  ReceivedPose received;
  received.record.tm = stamp;
  received.record.data = data;
  received.odometryMm = *pose;
  m_recentPoses.push_back(received);
}

bool Localization::readRobotPose() {
  if (m_poseSource == InputPort::kUndecided) {
    if (m_robotPoseIn.isNew()) {
      m_poseSource = InputPort::kSpecified;
    } else if (m_odometryIn.isNew()) {
      m_poseSource = InputPort::kCommunity;
    } else {
      return false;
    }
  }
  std::optional<PoseMm> pose;
  if (m_poseSource == InputPort::kSpecified) {
    dropUnread(m_odometryIn, "odometry", "RobotPose", m_saidPoseDropped);
    if (!m_robotPoseIn.isNew()) return false;
    while (!m_robotPoseIn.isEmpty()) {
      m_robotPoseIn.read();
      if (!m_robotPoseIn.isEmpty()) rememberPose(m_robotPose.tm, m_robotPose.data);
    }
    pose = robotPoseFromPort(m_robotPose.data, std::cerr);
    if (!pose) return false;
    m_poseRepeatsCycle = repeatsLastCycle(m_robotPose.tm, *pose);
    m_lastRobotPose = m_robotPose;
  } else {
    dropUnread(m_robotPoseIn, "RobotPose", "odometry", m_saidPoseDropped);
    if (!m_odometryIn.isNew()) return false;
    while (!m_odometryIn.isEmpty()) {
      m_odometryIn.read();
      if (!m_odometryIn.isEmpty()) rememberPose(m_odometry.tm, m_odometry.data);
    }
    pose = robotPoseFromPort(m_odometry.data, std::cerr);
    if (!pose) return false;
    m_poseRepeatsCycle = repeatsLastCycle(m_odometry.tm, *pose);
    m_lastRobotPose.tm = m_odometry.tm;
    m_lastRobotPose.data = m_odometry.data;
  }
  m_lastOdometryMm = *pose;
  const PoseMm laser = laserPoseFromRobot(*pose, m_laserMount);
  m_input->setRobotPose(laser.x, laser.y, laser.heading);
  if (m_recentPoses.size() >= kRecentPoses) m_recentPoses.pop_front();
  m_recentPoses.push_back(ReceivedPose{m_lastRobotPose, *pose});
  std::cerr << "Input Robot Pose\n";
  return true;
}

bool Localization::readLaserScan() {
  if (m_scanSource == InputPort::kUndecided) {
    if (m_rangeDataIn.isNew()) {
      m_scanSource = InputPort::kSpecified;
    } else if (m_rangeIn.isNew()) {
      m_scanSource = InputPort::kCommunity;
    } else {
      return false;
    }
  }
  std::optional<LaserScan> scan;
  if (m_scanSource == InputPort::kSpecified) {
    dropUnread(m_rangeIn, "range", "RangeData", m_saidScanDropped);
    if (!m_rangeDataIn.isNew()) return false;
    while (!m_rangeDataIn.isEmpty()) m_rangeDataIn.read();
    scan = laserScanFromPort(m_rangeData.data, std::cerr);
  } else {
    dropUnread(m_rangeDataIn, "RangeData", "range", m_saidScanDropped);
    if (!m_rangeIn.isNew()) return false;
    while (!m_rangeIn.isEmpty()) m_rangeIn.read();
    scan = laserScanFromRangeData(m_range, std::cerr);
    if (scan) {
      const std::optional<LaserMount> mount = laserMountFromGeometry(m_range.geometry);
      if (!mount) {
        std::cerr << "range sample dropped: its geometry (the laser's pose on the robot) is not "
                     "finite or farther than 100 m.\n";
        return false;
      }
      if (!mount->isZero()) setLaserMount(*mount);
    }
  }
  if (!scan) return false;
  m_input->setLaserScan(*scan);
  m_scanTime = m_scanSource == InputPort::kSpecified ? m_rangeData.tm : m_range.tm;
  m_scanReadMs = rtm::millisecondClock();
  // Kept for the view's scan points only, so copied only while a viewer is connected.
  if (m_viewOut.connectionCount() > 0) m_lastScan = *scan;
  std::cerr << "Input LRF Data\n";
  return true;
}

bool Localization::readStereoAndImage() {
  if (!m_imageIn.isNew() || !m_stereoDataIn.isNew()) return false;
  while (!m_imageIn.isEmpty()) m_imageIn.read();
  while (!m_stereoDataIn.isEmpty()) m_stereoDataIn.read();
  cv::Mat image = imageFromPort(m_image.data, std::cerr);
  if (image.empty()) return false;
  std::optional<StereoGrid> grid = stereoGridFromPort(m_stereoData, std::cerr);
  if (!grid) return false;
  // The buffer holds colour images; a grey camera image is widened to three channels.
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  m_input->setImage(image);
  m_input->setStereo(std::move(*grid));
  m_cameraTime = m_image.tm;
  std::cerr << "Input Stereo Data\n";
  return true;
}

void Localization::writeEstimatedPose() {
  const PoseMm estimate = robotPoseFromLaser(m_engine->estimatedPose(), m_laserMount);
  fillEstimateRecords(estimate, m_lastRobotPose, m_estimatedPose, m_posePair);
  m_estimatedPoseOut.write();
  m_posePairOut.write();
  m_worldPose.tm = m_lastRobotPose.tm;
  m_worldPose.data = m_mapPlacement.toWorld(estimate);
  m_worldPoseOut.write();
  std::cerr << "Output Estimated Robot Pose ( " << estimate.x / kMmPerMetre << ", "
            << estimate.y / kMmPerMetre << ", " << estimate.heading << " )\n";
}

void Localization::writeQuality() {
  const RecoveryStatus& measured = recoveryStatus(m_engine->recovery());
  const double quality = measured.quality;
  const LocalizationState state = measured.state;
  RecoveryStatus status;
  // The spread of this cycle's particles around the published estimate (mm^2 to m^2).
  particleSpread(m_engine->particles(), m_engine->estimatedPose(), 500.0, 0.5, status);
  constexpr double kMm2PerM2 = kMmPerMetre * kMmPerMetre;
  m_quality.tm = m_estimatedPose.tm;
  m_quality.data.length(7);
  m_quality.data[0] = quality;
  m_quality.data[1] = status.covarianceXX / kMm2PerM2;
  m_quality.data[2] = status.covarianceXY / kMm2PerM2;
  m_quality.data[3] = status.covarianceYY / kMm2PerM2;
  m_quality.data[4] = status.varianceHeading;
  m_quality.data[5] = static_cast<double>(static_cast<int>(state));
  // Jumps of the estimate since the activation (the recovery moved it far beyond the
  // odometry in one update); a consumer sees a new one as this count going up.
  m_quality.data[6] = static_cast<double>(measured.jumps);
  m_qualityOut.write();
}

void Localization::writeStaleInput() {
  if (m_quality.data.length() != 7) {
    m_quality.tm = m_estimatedPose.tm;
    m_quality.data.length(7);
    for (CORBA::ULong i = 0; i < 7; ++i) m_quality.data[i] = 0.0;
    m_quality.data[0] = -1.0;
  }
  m_quality.data[5] = kStaleInputState;
  m_qualityOut.write();
}

void Localization::writeView(double cycleTimeMs) {
  if (m_viewOut.connectionCount() == 0) return;
  const auto written = std::chrono::system_clock::now().time_since_epoch();
  const auto writtenNs = std::chrono::duration_cast<std::chrono::nanoseconds>(written).count();
  m_view.tm = m_estimatedPose.tm;
  m_view.written.sec = static_cast<CORBA::ULong>(writtenNs / 1000000000);
  m_view.written.nsec = static_cast<CORBA::ULong>(writtenNs % 1000000000);
  m_view.cycle = static_cast<CORBA::ULong>(m_cycles);
  m_view.estimate = m_estimatedPose.data;
  m_view.covarianceXX = m_quality.data[1];
  m_view.covarianceXY = m_quality.data[2];
  m_view.covarianceYY = m_quality.data[3];
  m_view.varianceHeading = m_quality.data[4];
  m_view.quality = m_quality.data[0];
  m_view.state = static_cast<CORBA::Long>(m_quality.data[5]);
  m_view.cycleTimeMs = cycleTimeMs;
  fillViewParticles(m_engine->particles(), m_view, m_laserMount);
  fillViewScan(m_lastScan, m_engine->estimatedPose(), m_view);
  m_viewOut.write();
}

std::optional<InitialParticleSet> Localization::createInitialParticles(bool wholeMap,
                                                                       std::ostream& err) {
  const unsigned long long maxSide = wholeMap ? kWholeMap : kUsableMapCells;
  // The map comes from "AbsoluteMapService" when it is connected, otherwise from
  // "mapServer" once that is connected; while neither is, the wait goes on.
  if (m_mapServicePort.connectionCount() > 0 && m_ogMapServerPort.connectionCount() > 0) {
    err << "\"AbsoluteMapService\" and \"mapServer\" are both connected: the map is "
           "fetched from \"AbsoluteMapService\" in this activation.\n";
  }
  const auto communityOnly = [this] {
    return m_mapServicePort.connectionCount() == 0 && m_ogMapServerPort.connectionCount() > 0;
  };
  std::unique_ptr<GlobalMapData> reply;
  if (!communityOnly()) {
    const MapServiceSource service = [this] {
      return Movo::AbsoluteMapService::_duplicate(m_mapService._ptr());
    };
    GlobalMapResult fetched = acquireGlobalMap(
        service, [this, communityOnly] { return waitCancelled() || communityOnly(); }, err,
        kRetryIntervalMs, maxSide);
    if (fetched.status == MapAcquisition::kCancelled && (waitCancelled() || !communityOnly())) {
      err << "Waiting for the global map was called off.\n";
      return std::nullopt;
    }
    if (fetched.status != MapAcquisition::kReady && fetched.status != MapAcquisition::kCancelled) {
      return std::nullopt;
    }
    reply = std::move(fetched.map);
  }
  if (!reply) {
    const OGMapServerSource service = [this] {
      return RTC::OGMapServer::_duplicate(m_ogMapServer._ptr());
    };
    CommunityMapResult fetched = acquireCommunityMap(
        service, [this] { return waitCancelled(); }, err, kRetryIntervalMs, maxSide);
    if (fetched.status == MapAcquisition::kCancelled) {
      err << "Waiting for the global map was called off.\n";
      return std::nullopt;
    }
    if (fetched.status != MapAcquisition::kReady) return std::nullopt;
    reply = std::move(fetched.map.reply);
    m_mapPlacement = fetched.map.placement;
  }

  if (!checkMapScale(reply->mapconfig, err)) return std::nullopt;
  if (!checkMapReply(*reply, err)) return std::nullopt;
  m_globalMap = floatMapFromReply(std::move(*reply));
  const FloatMap& map = *m_globalMap;
  reply.reset();

  GlobalMapStaging staging;
  if (m_useInitPose != 0) {
    // The start pose is the robot's; the engine tracks the laser.
    const PoseMm laser = laserPoseFromRobot(
        PoseMm{m_initX * kMmPerMetre, m_initY * kMmPerMetre, m_initHeading}, m_laserMount);
    staging.initialPoseX = m_laserMount.isZero() ? m_initX : laser.x / kMmPerMetre;
    staging.initialPoseY = m_laserMount.isZero() ? m_initY : laser.y / kMmPerMetre;
    staging.initialPoseHeading = laser.heading;
    staging.useInitialPose = true;
  }
  return placeParticles(staging, map, m_particle, err);
}

extern "C" void LocalizationInit(RTC::Manager* manager) {
  // The list is read as key and value pairs up to the closing empty string, so entries must be
  // added in pairs before it.
  coil::Properties profile(localization_spec);
  manager->registerFactory(profile, RTC::Create<Localization>, RTC::Delete<Localization>);
}
