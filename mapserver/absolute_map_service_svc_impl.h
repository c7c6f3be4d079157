// Servant of the map server's "AbsoluteMapService" port: serves a grey image file as an
// occupancy grid, one pixel per cell of InputMapScale metres (black free, white
// occupied), or a YAML map description with its image, converted to that convention and
// resampled to cells of InputMapScale metres (input/map_file.h). The file is read again
// at every configuration request (requests that arrive while it is being read share the
// next read; an image file that has not changed since it was read is not decoded again);
// map requests answer from the map read last.
#ifndef MAPSERVER_ABSOLUTE_MAP_SERVICE_SVC_IMPL_H
#define MAPSERVER_ABSOLUTE_MAP_SERVICE_SVC_IMPL_H

#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "Movo.hh"
#include "input/map_file.h"

class AbsoluteMapServiceSVC_impl : public virtual POA_Movo::AbsoluteMapService {
 public:
  // Gives the lock under which the component's bound configuration variables may be
  // read, after applying the framework's pending configuration changes to them.
  using ConfigurationAccess = std::function<std::unique_lock<std::recursive_mutex>()>;

  // Keeps references to the component's "MapData" (image path) and "InputMapScale"
  // (cell size in metres) variables and reads them at every call, under `access`
  // (without one, under a lock of its own). Takes the time stamp of every map reply.
  // messages: where problems are said (not owned; the ORB's threads write to it, one
  // whole message at a time).
  AbsoluteMapServiceSVC_impl(std::string& map_path, double& map_scale,
                             ConfigurationAccess access = {}, std::ostream& messages = std::cerr);
  ~AbsoluteMapServiceSVC_impl() override;

  AbsoluteMapServiceSVC_impl(const AbsoluteMapServiceSVC_impl&) = delete;
  AbsoluteMapServiceSVC_impl& operator=(const AbsoluteMapServiceSVC_impl&) = delete;

  // Reloads the image at the current path and reports scale and size (origin (0, 0)).
  // After a failed load: the current scale with the size of the last good image (0 x 0
  // before any), and no image is held until a later request loads one.
  RTC::OGMapConfig getAbsoluteOGMapConfig() override;
  // Window of width x height cells starting at image column trunc(x / scale) and image
  // row trunc(y / scale) (rows counted from the top of the image), bottom window row
  // first. Octets 0 (black) .. 100 (white), 255 outside the image. The reply's width
  // and height are those of the whole image, its origin (x, y).
  // Empty cells when no image is held, when the scale is not positive, when x or y is
  // not finite, and when the window cannot be sent or allocated.
  Movo::TimedAbsoluteOGMapData* getAbsoluteOGMap(CORBA::Double x, CORBA::Double y,
                                                 CORBA::ULong width, CORBA::ULong height) override;
  // Same window as floats: grey / 255 (0.0 black .. 1.0 white), -1.0 outside.
  Movo::TimedFloatAbsoluteOGMapData* getFloatAbsoluteOGMap(CORBA::Double x, CORBA::Double y,
                                                           CORBA::ULong width,
                                                           CORBA::ULong height) override;

  // The map read last, for the map server's other services: the grid served here
  // (grey, cells of cell_m metres), the file's own grid (fileGrey) and where both lie in
  // the map file's world frame (identity for a plain image). Empty grids when none is
  // held. The grids are shared, not copied: treat them as read-only.
  LoadedMap heldMap();
  // getAbsoluteOGMapConfig, and the map it describes (as heldMap gives it) taken under
  // the same lock: a configuration request that replaces the map in between cannot
  // pair one map's size or cell size with another map's cells.
  RTC::OGMapConfig configAndHeldMap(LoadedMap& held);

 private:
  // getAbsoluteOGMapConfig; with held, also the map read (under the same lock).
  RTC::OGMapConfig reloadConfig(LoadedMap* held);
  struct Settings {
    std::string path;
    double scale_m = 0.0;
  };
  // What a map request works on, copied under stateMutex: the image stays alive
  // (cv::Mat shares it) even if a configuration request replaces it meanwhile.
  struct Snapshot {
    cv::Mat image;
    RTC::OGMapConfig config;
    double scale_m = 0.0;  // metres per cell of `image`
  };

  Settings readSettings();
  Snapshot takeSnapshot(double scale_m);
  // Writes `message` unless it is what `operation` reported last: a problem that
  // persists (a bad scale, a window too large for a message) is said once per change,
  // not at every call. problemGone clears it, so a later recurrence is said again.
  void sayOnce(const std::string& operation, const std::string& message);
  void problemGone(const std::string& operation);
  template <class Reply, class Cell>
  Reply* buildReply(const char* operation, double x, double y, CORBA::ULong width,
                    CORBA::ULong height, const std::array<Cell, 256>& table, Cell outside);

  std::string& mapPath;  // component's "MapData"
  double& mapScale;      // component's "InputMapScale", metres per cell
  ConfigurationAccess configurationAccess;
  std::ostream* messageStream;                 // not owned
  std::recursive_mutex ownConfigurationMutex;  // used when no access was given

  // Guarded by stateMutex: the image read last (CV_8UC1, empty when none), the
  // configuration reported and copied into replies, and the path whose failed load was
  // reported last (a failing path is reported once, not at every request).
  std::mutex stateMutex;
  cv::Mat mapImage;
  LoadedMap heldFile;  // mapImage with its frame (heldFile.grey is mapImage)
  RTC::OGMapConfig mapConfig;
  std::optional<std::string> reportedUnreadablePath;  // none: no failed load said
  // The problem each operation reported last (empty: none since its last success).
  std::map<std::string, std::string> reportedProblems;
  // Configuration requests numbered as they arrive, and the highest number answered
  // by a file read that started after it arrived (that read's result is its answer).
  uint64_t configRequests = 0;
  uint64_t answeredRequests = 0;
  // Held while the file is read: one read at a time.
  std::mutex loadMutex;
  // The map file as it was when the held image was read from it (device, inode, size,
  // modification and change times in ns), with the settings of that read; empty when a
  // read cannot be sure a later change would show (a YAML map, whose image file may
  // change alone, or a file changed less than a second before the read).
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp& o) const {
      return device == o.device && inode == o.inode && size == o.size &&
             modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
  };
  std::optional<FileStamp> heldStamp;
  Settings heldSettings;

  const RTC::Time createdTime;  // millisecond clock at construction, in every map reply
};

#endif  // MAPSERVER_ABSOLUTE_MAP_SERVICE_SVC_IMPL_H
