/*
 * Feeds raw fuzz bytes to the port decoders, file readers and map servant, and aborts when a
 * result breaks a rule that must hold for any input. Payload entries decode a CDR value, then pass
 * it to a port conversion; file entries write the bytes into a scratch folder and run the reader
 * on that path. Refused input is a normal outcome, so the entries return 0 whether the input was
 * accepted or not. The ORB, the scratch folder and the map servant are function-local statics,
 * built on first use and shared by later inputs in the same process.
 */
#include "tests/robust/fuzz_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include <cmath>
#include "LaserRangeSensorData.hh"
#include "Movo.hh"
#include "StereoCameraService.hh"
#include "Tesk2.hh"

#include <opencv2/imgcodecs.hpp>

#include "input/carmen_log.h"
#include "input/map_file.h"
#include "input/slam_input_from_log.h"
#include "localizer/map_acquisition.h"
#include "localizer/port_conversion.h"
#include "mapserver/absolute_map_service_svc_impl.h"
#include "rtm/cdr_codec.h"
#include "rtm/manager_config.h"
#include "rtm/properties.h"
#include "rtm/string_util.h"

namespace robust {
namespace {

// Ends the process with a reason: a broken invariant is a finding like a crash.
[[noreturn]] void broken(const char* what) {
  // C stdio rather than std::cerr: silenceStandardStreams swaps only the C++ stream buffers, so
  // this reason still appears in a silenced run.
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::fflush(stderr);
  // abort skips the atexit handlers, so the scratch folder and the input files in it stay behind
  // after a finding.
  std::abort();
}

// A refused sample gets exactly one line on the error stream.
void expectOneLine(const std::ostringstream& err, const char* what) {
  const std::string text = err.str();
  std::size_t lines = 0;
  for (char c : text) lines += (c == '\n');
  // The count alone is not enough: "a\nb" has one newline but ends in an unfinished second line,
  // which the check of the last character catches. Empty text already fails on a count of 0, so
  // back() is not reached for it.
  if (lines != 1 || text.empty() || text.back() != '\n') broken(what);
}

// Strings are marshalled through the ORB's code set converters, so an ORB must exist;
// its message limit is the one our programs use.
void ensureOrb() {
  // The static initialiser runs ORB_init once, and the _var holds the reference for the rest of
  // the process.
  static CORBA::ORB_var orb = [] {
    // Counts the three real arguments, not the closing nullptr. ORB_init takes argc and argv as
    // modifiable, hence local arrays instead of string literals.
    int argc = 3;
    char arg0[] = "robust_fuzz";
    char arg1[] = "-ORBgiopMaxMsgSize";
    std::string limit = std::to_string(rtm::kDefaultGiopMaxMsgSize);
    char* argv[] = {arg0, arg1, limit.data(), nullptr};
    return CORBA::ORB_init(argc, argv);
  }();
}

// Decodes a payload as an in-port does; if it decodes, the value encodes to bytes
// that decode again to the same bytes (padding of the input may differ, so the
// comparison is between the first and second encoding).
template <class T>
bool decodePayload(const uint8_t* data, std::size_t size, T& value) {
  // Bit 0 of the first input byte picks the byte order and the rest is the payload: 01 followed by
  // eight bytes is an eight-byte little-endian payload, 00 makes it big-endian. The fuzzer can
  // thus reach both orders. A single byte gives an empty payload, which still goes to the decoder.
  ensureOrb();
  if (size == 0) return false;
  const bool little_endian = (data[0] & 1) != 0;
  std::string error;
  if (!rtm::CdrCodec::decode(data + 1, size - 1, little_endian, value, error)) {
    // A refusal must carry a non-empty reason without a newline; only then does the caller see a
    // plain false.
    if (error.empty()) broken("a refused payload has no reason");
    if (error.find('\n') != std::string::npos) broken("the reason of a refusal is not one line");
    return false;
  }
  // Encoded in the input's own byte order, so both round trips go through the same swapping path.
  const std::vector<uint8_t> first = rtm::CdrCodec::encode(value, little_endian);
  T again;
  if (!rtm::CdrCodec::decode(first.data(), first.size(), little_endian, again, error))
    broken("a decoded value does not decode after encoding");
  if (rtm::CdrCodec::encode(again, little_endian) != first)
    broken("a decoded value does not survive encode/decode");
  return true;
}

// A private folder for the file-based targets, made once per process.
const std::string& scratchFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/movo-fuzz-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) broken("no scratch folder");
    std::string made(buffer.data());
    ::mkdir((made + "/data").c_str(), 0700);
    // Removed at exit; the fuzzer's crash files are written elsewhere.
    static std::string removeAtExit;
    // atexit takes a plain function pointer, so the handler cannot capture the path and reads it
    // from this static. The static is constructed before the handler is registered, so it is still
    // alive when the handler runs.
    removeAtExit = made;
    std::atexit([] {
      const std::string& f = removeAtExit;
      for (const char* name : {"data/pose000000.txt", "data/lrf000000.txt", "data/stereo000000.txt",
                               "rtc.conf", "map.img"})
        ::unlink((f + "/" + name).c_str());
      ::rmdir((f + "/data").c_str());
      ::rmdir(f.c_str());
    });
    return made;
  }();
  return folder;
}

void writeFile(const std::string& path, const uint8_t* data, std::size_t size) {
  // Truncation matters: without it a short input would keep the tail of a longer earlier one. The
  // stream closes on return, before the caller opens the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) broken("cannot write the scratch file");
}

// Only the one file of the step under test exists in the scratch data folder.
void replayOneLogFile(const char* name, const uint8_t* data, std::size_t size) {
  const std::string& folder = scratchFolder();
  // Clears what an earlier input left, the target name included. A file that does not exist is the
  // usual case, so the result of unlink is ignored.
  for (const char* other : {"data/pose000000.txt", "data/lrf000000.txt", "data/stereo000000.txt"})
    ::unlink((folder + "/" + other).c_str());
  writeFile(folder + "/" + name, data, size);
  // All three kinds are taken although one file exists, so the other two exercise the missing-file
  // path.
  SLAMinputFromLog log(folder);
  const LaserScan scan = log.takeLaserScan();
  if (scan.count != static_cast<int>(scan.ranges.size())) broken("scan count differs from ranges");
  // -1.0 is the one value allowed outside the interval. The negated form also catches NaN, for
  // which both comparisons are false.
  for (double r : scan.ranges)
    if (!(r == -1.0 || (r >= 10.0 && r <= 30000.0))) broken("a stored range is outside 10..30000");
  const StereoGrid grid = log.takeStereo();
  // Fewer cells than width x height is fine, more is not. Widening before the product avoids int
  // overflow: 50000 x 50000 is 2.5e9, beyond a 32-bit int.
  if (grid.cells.size() >
      static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(grid.height))
    broken("stereo grid stores more cells than it has");
  log.takeRobotPose();
}

// Discards output while reporting success. No put area is set, so single characters arrive in
// overflow, which must return something other than EOF or the stream would go bad; for an EOF
// argument it therefore returns 0.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

// Gives code outside the unnamed namespace a way to build the ORB before the first input. Repeated
// calls do nothing.
void prepareOrb() { ensureOrb(); }

void silenceStandardStreams() {
  // Static because the streams keep the raw pointer after this function returns.
  static NullBuffer null;
  std::cerr.rdbuf(&null);
  std::cout.rdbuf(&null);
  std::clog.rdbuf(&null);
}

int fuzzPayloadPose(const uint8_t* data, std::size_t size) {
  Tesk::TimedPose2D sample;
  if (!decodePayload(data, size, sample)) return 0;
  std::ostringstream err;
  // The conversion writes to a local stream, so its message can be checked even when the standard
  // streams are silenced.
  const std::optional<PoseMm> pose = robotPoseFromPort(sample.data, err);
  if (!pose) expectOneLine(err, "refused pose without one line");
  return 0;
}

int fuzzPayloadLaser(const uint8_t* data, std::size_t size) {
  SensorRTC::LaserRangeSensor::idl::TimedMeasuredData sample;
  if (!decodePayload(data, size, sample)) return 0;
  std::ostringstream err;
  const std::optional<LaserScan> scan = laserScanFromPort(sample.data, err);
  if (!scan) {
    expectOneLine(err, "refused scan without one line");
    return 0;
  }
  if (scan->count != static_cast<int>(scan->ranges.size())) broken("scan count differs");
  for (double r : scan->ranges)
    if (!(r == -1.0 || (r >= 10.0 && r <= 30000.0))) broken("range outside 10..30000");
  return 0;
}

int fuzzPayloadImage(const uint8_t* data, std::size_t size) {
  Vantra::TimedImageData sample;
  if (!decodePayload(data, size, sample)) return 0;
  std::ostringstream err;
  const cv::Mat image = imageFromPort(sample.data, err);
  // An empty image is the refusal signal here, where the other conversions return an empty
  // optional.
  if (image.empty()) {
    expectOneLine(err, "refused image without one line");
    return 0;
  }
  if (image.cols != sample.data.width || image.rows != sample.data.height)
    broken("image size differs from the sample's");
  return 0;
}

int fuzzPayloadStereo(const uint8_t* data, std::size_t size) {
  Vantra::TimedStereoData sample;
  if (!decodePayload(data, size, sample)) return 0;
  std::ostringstream err;
  const std::optional<StereoGrid> grid = stereoGridFromPort(sample, err);
  if (!grid) {
    expectOneLine(err, "refused stereo grid without one line");
    return 0;
  }
  // Two upper bounds apply: a 4 x 3 grid from a sample with 5 data elements may store at most 5
  // cells, not 12.
  if (grid->cells.size() >
          static_cast<std::size_t>(grid->width) * static_cast<std::size_t>(grid->height) ||
      grid->cells.size() > sample.data.length())
    broken("grid stores more cells than it has or than the sample sent");
  return 0;
}

int fuzzPayloadPosePair(const uint8_t* data, std::size_t size) {
  Movo::TimedEstimatedPose2D sample;
  if (!decodePayload(data, size, sample)) return 0;
  // Both conversions share one stream and either may refuse, so it can end with zero, one or two
  // messages; the one-line check does not apply.
  std::ostringstream err;
  robotPoseFromPort(sample.ododata, err);
  robotPoseFromPort(sample.estdata, err);
  return 0;
}

int fuzzPayloadFloatMap(const uint8_t* data, std::size_t size) {
  Movo::TimedFloatAbsoluteOGMapData sample;
  if (!decodePayload(data, size, sample)) return 0;
  std::ostringstream err;
  if (!checkMapReply(sample, err)) {
    expectOneLine(err, "refused map reply without one line");
    return 0;
  }
  // The scale is checked only on an accepted reply, with its own stream, and the outcome is not
  // judged: the call just has to return.
  std::ostringstream scale_err;
  checkMapScale(sample.mapconfig, scale_err);
  return 0;
}

int fuzzLogPose(const uint8_t* data, std::size_t size) {
  // The name must be one that replayOneLogFile clears, or the file would linger into later inputs.
  replayOneLogFile("data/pose000000.txt", data, size);
  return 0;
}

int fuzzLogLrf(const uint8_t* data, std::size_t size) {
  replayOneLogFile("data/lrf000000.txt", data, size);
  return 0;
}

int fuzzLogStereo(const uint8_t* data, std::size_t size) {
  replayOneLogFile("data/stereo000000.txt", data, size);
  return 0;
}

int fuzzConfigFile(const uint8_t* data, std::size_t size) {
  // The parser on the bytes directly, then the manager's whole path through a file.
  {
    // Built from pointer and length, so null bytes inside the input reach the parser.
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    coil::Properties p;
    p.load(in);
    for (const std::string& key : p.propertyNames()) p.getNode(key);
    p.childNames();
  }
  const std::string file = scratchFolder() + "/rtc.conf";
  writeFile(file, data, size);
  rtm::ManagerConfig::Options options;
  options.config_file = file;
  coil::Properties config;
  std::string error;
  if (!rtm::ManagerConfig::build(options, config, error)) return 0;
  rtm::ManagerConfig::orbArguments(config);
  // Every value as a bound configuration parameter of each kind would read it.
  for (const auto& entry : config.entries()) {
    // Most values fit only some of these types, so failed conversions are expected and the results
    // are ignored.
    int i = 0;
    long l = 0;
    double d = 0.0;
    unsigned short us = 0;
    std::string s;
    rtm::stringTo(entry.second, i);
    rtm::stringTo(entry.second, l);
    rtm::stringTo(entry.second, d);
    rtm::stringTo(entry.second, us);
    rtm::stringTo(entry.second, s);
    rtm::isTrue(entry.second);
    rtm::splitList(entry.second);
  }
  return 0;
}

int fuzzMapImage(const uint8_t* data, std::size_t size) {
  ensureOrb();
  static std::string path = scratchFolder() + "/map.img";
  static double scale = 0.1;
  // Built once, on the first input and before map.img is written. Later inputs replace the file
  // under the same path, so writeFile has to come before the requests below.
  static AbsoluteMapServiceSVC_impl* servant = new AbsoluteMapServiceSVC_impl(path, scale);
  writeFile(path, data, size);
  const RTC::OGMapConfig config = servant->getAbsoluteOGMapConfig();
  Movo::TimedFloatAbsoluteOGMapData_var whole =
      servant->getFloatAbsoluteOGMap(0.0, 0.0, config.width, config.height);
  // An empty reply is accepted; otherwise the count must match exactly. The product is widened
  // first, since 70000 x 70000 is 4.9e9 and does not fit in 32 bits.
  if (whole->cells.length() != 0 &&
      whole->cells.length() != static_cast<unsigned long long>(config.width) * config.height)
    broken("map reply cells differ from width x height");
  // A fixed window whatever the map's size, with a negative first coordinate: a non-empty reply
  // must hold 7 x 5 = 35 cells.
  Movo::TimedAbsoluteOGMapData_var window = servant->getAbsoluteOGMap(-0.15, 0.25, 7, 5);
  if (window->cells.length() != 0 && window->cells.length() != 35) broken("window cell count");
  return 0;
}

int fuzzCarmenLog(const uint8_t* data, std::size_t size) {
  static const std::string path = scratchFolder() + "/log.clf";
  writeFile(path, data, size);
  std::string error;
  const std::optional<carmen::Log> log = carmen::readLog(path, error);
  if (!log) {
    if (error.empty()) broken("a refused CARMEN log without a reason");
    return 0;
  }
  if (log->steps.empty() || !log->offset) broken("a CARMEN log read without steps");
  for (const carmen::LaserStep& step : log->steps) {
    // !(stepDeg > 0.0) rejects zero, negative and NaN steps; isfinite is still needed because
    // infinity passes that test. The start angle may be negative.
    if (!std::isfinite(step.startDeg) || !(step.stepDeg > 0.0) || !std::isfinite(step.stepDeg))
      broken("a CARMEN scan without a usable beam geometry");
    for (double range : step.rangesMm)
      if (!std::isfinite(range)) broken("a CARMEN range that is no number");
  }
  return 0;
}

int fuzzMapYaml(const uint8_t* data, std::size_t size) {
  static const std::string folder = scratchFolder();
  // Written once per process: 5 pixels wide, 7 high, all grey 254, so that a yaml naming m.pgm has
  // an image to load.
  static const bool image = cv::imwrite(folder + "/m.pgm", cv::Mat(7, 5, CV_8UC1, cv::Scalar(254)));
  (void)image;
  const std::string path = folder + "/m.yaml";
  writeFile(path, data, size);
  std::string why;
  // Resampled to 1 m cells, not 0.1 m: a resolution of a few hundred metres per pixel is
  // a legitimate map of a hundred million 0.1 m cells, which takes longer to fill than a
  // fuzzing run allows; the path and its limits are the same.
  const std::optional<LoadedMap> map = loadMapFile(path, 1.0, 1.0, &why);
  if (!map) {
    if (why.empty()) broken("a refused map.yaml without a reason");
    return 0;
  }
  // An exact comparison is fine: 1.0 is the cell size requested above and has an exact binary
  // form.
  if (map->grey.empty() || map->grey.type() != CV_8UC1 || map->cell_m != 1.0)
    broken("a map.yaml loaded without a 1 m grey grid");
  return 0;
}

const std::vector<FuzzTarget>& fuzzTargets() {
  // Pairs a text name with its entry for callers that choose at run time. The libFuzzer driver
  // calls its function directly, so a new entry works there without a row but is not found through
  // this table.
  static const std::vector<FuzzTarget> targets = {
      {"payload_pose", fuzzPayloadPose},
      {"payload_laser", fuzzPayloadLaser},
      {"payload_image", fuzzPayloadImage},
      {"payload_stereo", fuzzPayloadStereo},
      {"payload_pose_pair", fuzzPayloadPosePair},
      {"payload_float_map", fuzzPayloadFloatMap},
      {"log_pose", fuzzLogPose},
      {"log_lrf", fuzzLogLrf},
      {"log_stereo", fuzzLogStereo},
      {"config_file", fuzzConfigFile},
      {"map_image", fuzzMapImage},
      {"carmen_log", fuzzCarmenLog},
      {"map_yaml", fuzzMapYaml},
  };
  return targets;
}

}  // namespace robust
