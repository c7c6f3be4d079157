#include "mapserver/absolute_map_service_svc_impl.h"

#include <omniORB4/CORBA.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "mapserver/map_cells.h"
#include "rtm/clock.h"

namespace {

// Bytes a reply carries besides its cells (GIOP and reply headers, time stamp, map
// configuration, sequence length), rounded up generously.
constexpr uint64_t kReplyOverheadBytes = 1024;

// One message per event, written in one piece so that lines of concurrent ORB threads
// do not interleave.
void say(std::ostream& out, const std::string& message) { out << (message + "\n") << std::flush; }

bool isUsableScale(double scale_m) { return std::isfinite(scale_m) && scale_m > 0.0; }

std::string scaleText(double scale_m) {
  std::ostringstream text;
  text << scale_m;
  return text.str();
}

RTC::Time timeFromMillisecondClock(uint32_t ms) {
  RTC::Time time;
  time.sec = ms / 1000;
  time.nsec = (ms % 1000) * 1000000u;
  return time;
}

RTC::OGMapConfig emptyMapConfig() {
  RTC::OGMapConfig config;
  config.xScale = 0.0;
  config.yScale = 0.0;
  config.width = 0;
  config.height = 0;
  config.origin.position.x = 0.0;
  config.origin.position.y = 0.0;
  config.origin.heading = 0.0;
  return config;
}

// Largest reply the ORB sends: a larger one would fail in the ORB after the cells
// were built, so it is refused before allocating them.
uint64_t largestReplyBytes() { return omniORB::giopMaxMsgSize(); }

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// A file's times come from a coarse clock (a few ms): a change within the same tick as
// the one before can leave every time as it was. A file last changed at least this long
// before it was read will show any later change in its change time.
constexpr int64_t kSettledNs = 1000000000;

}  // namespace

AbsoluteMapServiceSVC_impl::AbsoluteMapServiceSVC_impl(std::string& map_path, double& map_scale,
                                                       ConfigurationAccess access,
                                                       std::ostream& messages)
    : mapPath(map_path),
      mapScale(map_scale),
      configurationAccess(std::move(access)),
      messageStream(&messages),
      mapConfig(emptyMapConfig()),
      createdTime(timeFromMillisecondClock(rtm::millisecondClock())) {}

AbsoluteMapServiceSVC_impl::~AbsoluteMapServiceSVC_impl() = default;

AbsoluteMapServiceSVC_impl::Settings AbsoluteMapServiceSVC_impl::readSettings() {
  std::unique_lock<std::recursive_mutex> lock =
      configurationAccess ? configurationAccess()
                          : std::unique_lock<std::recursive_mutex>(ownConfigurationMutex);
  Settings settings;
  settings.path = mapPath;
  settings.scale_m = mapScale;
  return settings;
}

AbsoluteMapServiceSVC_impl::Snapshot AbsoluteMapServiceSVC_impl::takeSnapshot(double scale_m) {
  std::lock_guard<std::mutex> lock(stateMutex);
  // A YAML map was resampled to the cell size of its configuration request: that is the
  // size of its cells until the next one, whatever InputMapScale says meanwhile.
  if (heldFile.fromYaml && !mapImage.empty() && isUsableScale(scale_m)) scale_m = heldFile.cell_m;
  mapConfig.xScale = scale_m;
  mapConfig.yScale = scale_m;
  if (!mapImage.empty()) {
    mapConfig.width = static_cast<CORBA::ULong>(mapImage.cols);
    mapConfig.height = static_cast<CORBA::ULong>(mapImage.rows);
  }
  Snapshot snapshot{mapImage, mapConfig, scale_m};
  if (mapImage.empty()) {
    // Nothing is held: the reply describes no image rather than the last good one.
    snapshot.config.width = 0;
    snapshot.config.height = 0;
  }
  return snapshot;
}

void AbsoluteMapServiceSVC_impl::sayOnce(const std::string& operation, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::string& last = reportedProblems[operation];
    if (last == message) return;
    last = message;
  }
  say(*messageStream, message);
}

void AbsoluteMapServiceSVC_impl::problemGone(const std::string& operation) {
  std::lock_guard<std::mutex> lock(stateMutex);
  reportedProblems.erase(operation);
}

RTC::OGMapConfig AbsoluteMapServiceSVC_impl::getAbsoluteOGMapConfig() {
  return reloadConfig(nullptr);
}

RTC::OGMapConfig AbsoluteMapServiceSVC_impl::configAndHeldMap(LoadedMap& held) {
  return reloadConfig(&held);
}

RTC::OGMapConfig AbsoluteMapServiceSVC_impl::reloadConfig(LoadedMap* held) {
  static const std::string kOperation = "getAbsoluteOGMapConfig";
  // The configuration and (when asked for) the map, read under stateMutex.
  auto answer = [&] {
    if (held != nullptr) *held = heldFile;
    return mapConfig;
  };
  try {
    uint64_t request = 0;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      request = ++configRequests;
    }
    // One file read at a time: many localizers asking at once would otherwise decode the
    // image once each, side by side (a copy of the map per request in memory). A read
    // that started after this request arrived answers it as well as its own.
    std::lock_guard<std::mutex> reading(loadMutex);
    uint64_t covered = 0;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (answeredRequests >= request) return answer();
      covered = configRequests;
    }
    const Settings settings = readSettings();
    if (!isUsableScale(settings.scale_m)) {
      sayOnce(kOperation, "InputMapScale " + scaleText(settings.scale_m) +
                              " is not a positive cell size in metres; map requests get no "
                              "cells until it is.");
    } else {
      problemGone(kOperation);
    }
    // The file as it is before it is read: unchanged since the held image was read from
    // it, the image is what a read would give again (fifty activations at once would
    // otherwise decode it twice, the held copy and the new one side by side).
    // The clock is read before the file's times: a thread held up between the two would
    // otherwise take a change made just before the look for one made a second earlier.
    const int64_t readStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    std::optional<FileStamp> stamp;
    struct stat status {};
    if (!isYamlMapPath(settings.path) && ::stat(settings.path.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode)) {
      stamp = FileStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                        static_cast<uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim)};
    }
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (stamp && heldStamp && *stamp == *heldStamp && !mapImage.empty() &&
          settings.path == heldSettings.path && settings.scale_m == heldSettings.scale_m) {
        answeredRequests = covered;
        return answer();
      }
    }
    if (stamp && stamp->changedNs > readStartNs - kSettledNs) stamp.reset();
    std::string why;
    // Decoding happens outside the state lock so that map requests keep being served.
    // A plain image has cells of InputMapScale; a YAML map is resampled to them.
    std::optional<LoadedMap> file =
        loadMapFile(settings.path, settings.scale_m, settings.scale_m, &why);
    const cv::Mat loaded = file ? file->grey : cv::Mat();

    std::lock_guard<std::mutex> lock(stateMutex);
    answeredRequests = covered;
    heldStamp = loaded.empty() ? std::nullopt : stamp;
    heldSettings = settings;
    mapConfig.xScale = settings.scale_m;
    mapConfig.yScale = settings.scale_m;
    mapImage = loaded;
    heldFile = file ? *file : LoadedMap{};
    if (!loaded.empty()) {
      if (heldFile.fromYaml && isUsableScale(settings.scale_m)) {
        mapConfig.xScale = heldFile.cell_m;
        mapConfig.yScale = heldFile.cell_m;
      }
      mapConfig.width = static_cast<CORBA::ULong>(loaded.cols);
      mapConfig.height = static_cast<CORBA::ULong>(loaded.rows);
      mapConfig.origin.position.x = 0.0;
      mapConfig.origin.position.y = 0.0;
      mapConfig.origin.heading = 0.0;
      reportedUnreadablePath.reset();
    } else if (reportedUnreadablePath != settings.path) {
      say(*messageStream, "Map file \"" + settings.path + "\" " + why +
                              "; no map is served until a configuration request loads one.");
      reportedUnreadablePath = settings.path;
    }
    return answer();
  } catch (const std::exception& e) {
    say(*messageStream, std::string("Map configuration request failed: ") + e.what());
  } catch (...) {
    say(*messageStream, "Map configuration request failed.");
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  return answer();
}

template <class Reply, class Cell>
Reply* AbsoluteMapServiceSVC_impl::buildReply(const char* operation, double x, double y,
                                              CORBA::ULong width, CORBA::ULong height,
                                              const std::array<Cell, 256>& table, Cell outside) {
  // The ORB takes ownership of the returned reply and releases it after sending.
  std::unique_ptr<Reply> reply;
  try {
    reply = std::make_unique<Reply>();
    reply->tm = createdTime;
    reply->mapconfig = emptyMapConfig();
    const Settings settings = readSettings();
    const Snapshot snapshot = takeSnapshot(settings.scale_m);
    reply->mapconfig = snapshot.config;
    reply->mapconfig.origin.position.x = x;
    reply->mapconfig.origin.position.y = y;
    reply->mapconfig.origin.heading = 0.0;

    if (width == 0 || height == 0 || snapshot.image.empty()) {
      // An empty window, or no image held yet: a reply without cells, which the
      // localizer takes as "map not available yet".
      return reply.release();
    }
    if (!isUsableScale(settings.scale_m)) {
      sayOnce(operation, std::string(operation) + ": InputMapScale " + scaleText(settings.scale_m) +
                             " is not a positive cell size in metres; the reply has no cells.");
      return reply.release();
    }
    if (!std::isfinite(x) || !std::isfinite(y)) {
      sayOnce(operation, std::string(operation) + ": window position (" + scaleText(x) + ", " +
                             scaleText(y) +
                             ") is not a finite number of metres; the reply has no cells.");
      return reply.release();
    }
    const uint64_t cells = uint64_t{width} * uint64_t{height};
    const uint64_t bytes = cells * sizeof(Cell) + kReplyOverheadBytes;
    if (bytes > largestReplyBytes()) {
      sayOnce(operation, std::string(operation) + ": window of " + std::to_string(width) + " x " +
                             std::to_string(height) + " cells needs " + std::to_string(bytes) +
                             " bytes, more than the largest message the ORB sends (" +
                             std::to_string(largestReplyBytes()) +
                             " bytes); the reply has no cells (ask for smaller windows).");
      return reply.release();
    }
    try {
      reply->cells.length(static_cast<CORBA::ULong>(cells));
    } catch (const std::bad_alloc&) {
      sayOnce(operation, std::string(operation) + ": no memory for a window of " +
                             std::to_string(width) + " x " + std::to_string(height) +
                             " cells; the reply has no cells.");
      reply->cells.length(0);
      return reply.release();
    }
    mapserver::fillMapWindow(snapshot.image, mapserver::windowStartCell(x, snapshot.scale_m),
                             mapserver::windowStartCell(y, snapshot.scale_m), width, height, table,
                             outside, reply->cells.get_buffer());
    problemGone(operation);
    return reply.release();
  } catch (const CORBA::SystemException&) {
    throw;  // the ORB's own failures reach the caller as they are
  } catch (const std::exception& e) {
    say(*messageStream,
        std::string(operation) + " failed: " + e.what() + "; the reply has no cells.");
  } catch (...) {
    say(*messageStream, std::string(operation) + " failed; the reply has no cells.");
  }
  // Something failed after (or while) allocating the reply: answer without cells.
  try {
    if (!reply) {
      reply = std::make_unique<Reply>();
      reply->tm = createdTime;
      reply->mapconfig = emptyMapConfig();
    }
    reply->cells.length(0);
    return reply.release();
  } catch (...) {
    throw CORBA::NO_MEMORY();
  }
}

LoadedMap AbsoluteMapServiceSVC_impl::heldMap() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return heldFile;
}

Movo::TimedAbsoluteOGMapData* AbsoluteMapServiceSVC_impl::getAbsoluteOGMap(CORBA::Double x,
                                                                           CORBA::Double y,
                                                                           CORBA::ULong width,
                                                                           CORBA::ULong height) {
  return buildReply<Movo::TimedAbsoluteOGMapData, uint8_t>("getAbsoluteOGMap", x, y, width, height,
                                                           mapserver::octetCellTable(),
                                                           mapserver::kOctetOutside);
}

Movo::TimedFloatAbsoluteOGMapData* AbsoluteMapServiceSVC_impl::getFloatAbsoluteOGMap(
    CORBA::Double x, CORBA::Double y, CORBA::ULong width, CORBA::ULong height) {
  return buildReply<Movo::TimedFloatAbsoluteOGMapData, float>("getFloatAbsoluteOGMap", x, y, width,
                                                              height, mapserver::floatCellTable(),
                                                              mapserver::kFloatOutside);
}
