// Offline run of the localization engine over a log: replays the numbered file sets
// of a log folder into the engine's input buffer, with the global map loaded from an
// image (or a YAML map description) the way the map server serves it, and prints one
// line per processed cycle:
//   step  x (m)  y (m)  heading (rad)  cycle time (ms)
// Poses are in the map file's world frame: for an image the map frame (metres from its
// bottom-left corner), for a YAML map its "origin" and yaw applied.
// Options take the localizer's parameter names.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "engine/initial_particles.h"
#include "engine/localization_engine.h"
#include "engine/models/filter_profile.h"
#include "engine/models/recovery_policy.h"
#include "engine/random_source.h"
#include "input/carmen_log.h"
#include "input/log_files.h"
#include "input/number_text.h"
#include "input/pose_mm.h"
#include "input/slam_input_from_carmen.h"
#include "input/slam_input_from_log.h"
#include "tools/offline/offline_log.h"
#include "tools/offline/offline_map.h"
#include "tools/offline/start_pose_search.h"
#include "tools/view/replay_html.h"

using movo::engine::cutToWorldGrid;
using movo::engine::FilterProfile;
using movo::engine::GlobalMapStaging;
using movo::engine::InitialParticleSet;
using movo::engine::kMaxParticles;
using movo::engine::LocalizationEngine;
using movo::engine::makeProfile;
using movo::engine::Particle;
using movo::engine::PathPose;
using movo::engine::placeParticles;
using movo::engine::ProfileParameter;
using movo::engine::readRobustParameters;
using movo::engine::RecoveryPolicy;
using movo::engine::RecoveryStatus;
using movo::engine::robustParameterList;
using movo::engine::robustParameterProblem;
using movo::engine::seedRandomForTest;

namespace {

void usage() {
  std::cerr
      << "usage: pose_finder_offline --map IMAGE [options]\n"
         "  --log DIR|FILE       log folder holding data/ (default: working directory), or a\n"
         "                       CARMEN log file (.clf, .log; plain, gzip or bzip2)\n"
         "  --first-scan K       with a CARMEN log: start at its laser message K (from 0)\n"
         "  --map FILE           map image, 0.1 m per pixel, black free, white occupied; or a\n"
         "                       YAML map description (map.yaml) with its image, any\n"
         "                       resolution, resampled to 0.1 m; poses (INIT_* and the\n"
         "                       table) are then in its world frame\n"
         "  --Particle N         number of particles (default 100)\n"
         "  --USE_INIT_POSE 0|1  start every particle at INIT_X, INIT_Y, INIT_HEADING\n"
         "  --INIT_X M --INIT_Y M --INIT_HEADING RAD   initial pose (world frame of the map file)\n"
         "  --threads T          threads for the particle updates (default 1, 0 = all cores)\n"
         "  --steps K            stop after K processed cycles\n"
         "  --cycle-ms MS        give every cycle at least MS ms (waits for the rest), as a\n"
         "                       sensor's rate would: map searches beside the filter\n"
         "                       (--recovery_async 1) then finish within a run\n"
         "  --seed S             seed the random source (reproducible runs)\n"
         "  --profile NAME       the filter's parts: classic (default) or robust\n"
         "  --<parameter> VALUE  a parameter of the robust profile's parts (see below)\n"
         "  --trajectory FILE    write the estimated trajectory over the map as an image\n"
         "  --html FILE          write the run as one HTML file that opens in a browser from\n"
         "                       disk: the map, the path, the error over the run (with\n"
         "                       --reference) and a slider through the steps with the\n"
         "                       estimate and up to 300 of the particles at each\n"
         "  --reference FILE     reference poses for the HTML file, lines \"index x y heading\"\n"
         "                       (the data sets' reference.txt)\n"
         "  --scan-every K       draw the scan of every K-th cycle on it (default 10)\n"
         "  --view X0,Y0,X1,Y1   only this part of the map (m) in the image\n"
         "  --image-scale S      image pixels per map cell (default 2)\n"
         "  --verbose            keep the engine's progress messages on the error stream\n"
         "                       (and its standard-output texts, such as the block pool's\n"
         "                       overflow text, which are otherwise dropped to keep the\n"
         "                       table on standard output clean)\n"
         "  --memory FILE        every 100 processed cycles and at the end: cycle, resident and\n"
         "                       peak resident memory of the process (MB), landmarks per\n"
         "                       particle (mean, max)\n"
         "  --states FILE        per processed cycle, the recovery's view (robust profile):\n"
         "                       step, state (0 tracking, 1 lost, 2 searching), quality (share\n"
         "                       of end points within 0.2 m of a wall), its short average,\n"
         "                       map searches so far, milliseconds of all searches so far\n"
         "  --alignment          at the end, write to the error stream how well the scans at\n"
         "                       the estimated poses fall on the map's walls (mean end-point\n"
         "                       score 0..1, and the share of end points within 0.2 m of a wall)\n"
         "  --save               at the end, write the engine's result files into save/ of the\n"
         "                       working directory (created if missing): GmapA.png, GmapB.png\n"
         "                       (best map before and after pruning), map_likehood.txt,\n"
         "                       map<i>.txt, path.txt, landmark.txt\n";
  // The names come from the same list that isProfileParameter searches, so the parameters printed
  // here are the ones the option loop accepts.
  std::cerr << "robust profile parameters (default):\n";
  for (const ProfileParameter& p : robustParameterList()) {
    std::cerr << "  --" << p.name << " (" << p.defaultValue << ")  " << p.meaning << "\n";
  }
}

// Largest --threads: the engine uses at most this many workers.
constexpr int kMaxThreadOption = 256;

// Expects the name without its leading dashes. It lets the option loop take a robust profile
// parameter without a branch of its own for each.
bool isProfileParameter(const std::string& name) {
  for (const ProfileParameter& p : robustParameterList()) {
    if (p.name == name) return true;
  }
  return false;
}

// A whole number from minimum to maximum into out's type (a count of 4294967297 used to
// wrap to 1).
template <class T>
bool parseIntIn(const std::string& s, long long minimum, long long maximum, T& out) {
  // The value is held in a long long and checked against the limits before the cast, so the
  // caller's limits must fit T. On failure out keeps its old value.
  long long v = 0;
  if (!wholeNumberIn(s, minimum, maximum, v)) return false;
  out = static_cast<T>(v);
  return true;
}

// Four finite numbers separated by commas.
bool parseView(const std::string& s, double (&view)[4]) {
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    // The fourth piece runs to the end of the text. "0,0,5,4" gives 0, 0, 5 and 4, while "0,0,5"
    // fails at the third piece because no comma follows it.
    const std::size_t comma = k < 3 ? s.find(',', start) : s.size();
    if (comma == std::string::npos) return false;
    const double limit = std::numeric_limits<double>::max();
    if (!finiteNumberIn(s.substr(start, comma - start), -limit, limit, view[k])) return false;
    start = comma + 1;
  }
  return true;
}

// Largest picture the runner draws, pixels (three bytes each); a larger one was
// refused by the image library with an exception that ended the program.
constexpr double kMaxPicturePixels = 100e6;

// Resident and peak resident memory of this process (kB) from /proc/self/status.
void residentKb(long& current, long& peak) {
  // A value stays -1 when the file cannot be opened or has no such line. Both prefixes are six
  // characters long, and atol skips the blanks after them and stops at the unit.
  current = peak = -1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) current = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
}

// Writes one line of the --memory file: the memory is read in kB and printed in MB, so 51200 kB
// appears as 50.0. The flush keeps the lines written so far readable if the run ends early.
void writeMemoryLine(FILE* out, int cycle, const LocalizationEngine& engine) {
  long current = 0, peak = 0;
  residentKb(current, peak);
  double sum = 0.0;
  std::size_t most = 0;
  for (const Particle& p : engine.particles()) {
    sum += static_cast<double>(p.landmarks().size());
    most = std::max(most, p.landmarks().size());
  }
  // At least 1, so an empty particle set gives a mean of 0 instead of a division by zero.
  const double n = std::max<std::size_t>(engine.particles().size(), 1);
  std::fprintf(out, "%d %.1f %.1f %.1f %zu\n", cycle, current / 1024.0, peak / 1024.0, sum / n,
               most);
  std::fflush(out);
}

}  // namespace

// Checks the options, loads log and map, redirects standard output, places the particles, builds
// the engine, replays the log and then writes the requested results. Returns 2 for an unusable
// option or combination, 1 when reading, building or writing fails, and 0 otherwise. Exceptions
// are left to main.
int run(int argc, char** argv) {
  std::string statesPath, htmlPath, referencePath, memoryPath;
  std::string logFolder, mapPath, trajectoryPath, profileName = "classic";
  // Robust parameters are collected as text, keyed without the dashes, and converted together once
  // the whole command line has been read.
  std::map<std::string, std::string> profileValues;
  // steps = -1 means no limit, while 0 processes no cycle at all.
  int particles = 100, useInitPose = 0, threads = 1, steps = -1, scanEvery = 10, cycleMs = 0;
  double initX = 0.0, initY = 0.0, initHeading = 0.0;
  bool seeded = false, verbose = false, alignment = false, save = false;
  unsigned seed = 0;
  int firstScan = 0;
  int imageScale = 2;
  double view[4] = {0.0, 0.0, 0.0, 0.0};
  bool haveView = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    // Options that stand alone are handled first, so the check for a following value applies only
    // to those that consume one.
    if (key == "--verbose") {
      verbose = true;
      continue;
    }
    if (key == "--alignment") {
      alignment = true;
      continue;
    }
    if (key == "--save") {
      save = true;
      continue;
    }
    if (key == "--help" || key == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "Option " << key << " needs a value.\n";
      usage();
      return 2;
    }
    // The next argument is taken as the value whatever it starts with, so negative numbers such as
    // "--INIT_X -2" work.
    const std::string value = argv[++i];
    // Further down, an empty path means that the option was not given. An empty value is therefore
    // refused here instead of silently counting as absent.
    if (value.empty()) {
      std::cerr << "Option " << key << " has an empty value.\n";
      return 2;
    }
    bool ok = true;
    std::string must;  // what the value must be, for the message
    if (key == "--log")
      logFolder = value;
    else if (key == "--map")
      mapPath = value;
    else if (key == "--trajectory")
      trajectoryPath = value;
    else if (key == "--states")
      statesPath = value;
    else if (key == "--html")
      htmlPath = value;
    else if (key == "--reference")
      referencePath = value;
    else if (key == "--memory")
      memoryPath = value;
    else if (key == "--profile") {
      profileName = value;
      ok = value == "classic" || value == "robust";
      must = "classic or robust";
    } else if (key.size() > 2 && isProfileParameter(key.substr(2))) {
      profileValues[key.substr(2)] = value;
      // An empty text means the value is acceptable. A text that begins with "must be " loses
      // those eight characters, because the shared message below already contains the words.
      must = robustParameterProblem(key.substr(2), value);
      ok = must.empty();
      if (must.rfind("must be ", 0) == 0) must.erase(0, 8);  // said below
    } else if (key == "--Particle") {
      ok = parseIntIn(value, 1, kMaxParticles, particles);
      must = "a whole number from 1 to " + std::to_string(kMaxParticles);
    } else if (key == "--USE_INIT_POSE") {
      ok = parseIntIn(value, 0, 1, useInitPose);
      must = "0 or 1";
    } else if (key == "--INIT_X" || key == "--INIT_Y") {
      ok = finiteNumberIn(value, -kMaxPlausiblePositionM, kMaxPlausiblePositionM,
                          key == "--INIT_X" ? initX : initY);
      must = "a number of metres from -1e6 to 1e6";
    } else if (key == "--INIT_HEADING") {
      ok = finiteNumberIn(value, -kMaxPlausibleHeadingRad, kMaxPlausibleHeadingRad, initHeading);
      must = "a number of radians from -1000 to 1000";
    } else if (key == "--threads") {
      ok = parseIntIn(value, 0, kMaxThreadOption, threads);
      must = "a whole number from 0 (all cores) to " + std::to_string(kMaxThreadOption);
    } else if (key == "--cycle-ms") {
      ok = parseIntIn(value, 0, 60000, cycleMs);
      must = "a whole number of ms from 0 to 60000";
    } else if (key == "--steps") {
      ok = parseIntIn(value, 0, std::numeric_limits<int>::max(), steps);
      must = "a whole number, 0 or more";
    } else if (key == "--scan-every") {
      ok = parseIntIn(value, 0, std::numeric_limits<int>::max(), scanEvery);
      must = "a whole number, 0 (no scans) or more";
    } else if (key == "--first-scan") {
      ok = parseIntIn(value, 0, std::numeric_limits<int>::max(), firstScan);
      must = "a whole number, 0 or more";
    } else if (key == "--seed") {
      // The flag is needed beside the number because 0 is itself a valid seed and also the initial
      // value.
      ok = seeded = parseIntIn(value, 0, std::numeric_limits<unsigned>::max(), seed);
      must = "a whole number from 0 to " + std::to_string(std::numeric_limits<unsigned>::max());
    } else if (key == "--image-scale") {
      ok = parseIntIn(value, 1, 16, imageScale);
      must = "a whole number from 1 to 16";
    } else if (key == "--view") {
      // Without this flag a view could not be told from the initial four zeros, and the picture is
      // cut only when it is set.
      haveView = ok = parseView(value, view);
      must = "four numbers of metres, X0,Y0,X1,Y1";
    } else {
      std::cerr << "Unknown option " << key << ".\n";
      usage();
      return 2;
    }
    if (!ok) {
      std::cerr << "Option " << key << " has an unusable value \"" << value << "\": it must be "
                << must << ".\n";
      return 2;
    }
  }
  if (mapPath.empty()) {
    usage();
    return 2;
  }
  std::optional<FilterProfile> profile =
      makeProfile(profileName, readRobustParameters(profileValues, std::cerr));
  if (!profile) {
    std::cerr << "Unknown profile \"" << profileName << "\" (classic or robust).\n";
    return 2;
  }
  // A CARMEN log file is read whole before the run; a log folder is indexed.
  std::optional<carmen::Log> carmenLog;
  // From here on, carmenLog tells which kind of log is replayed. A failed read ends the run, so an
  // empty value means a log folder.
  if (carmen::isLogFile(logFolder)) {
    carmenLog = carmen::readLogAndSay(logFolder, static_cast<std::size_t>(firstScan), std::cerr);
    if (!carmenLog) return 1;
  }
  // The index tells which numbered steps the folder holds; it finds gaps and the end of the
  // replay. With a CARMEN log it stays empty and must not be consulted.
  const logfiles::LogIndex index =
      carmenLog ? logfiles::LogIndex{} : logfiles::indexLogFolder(logFolder);
  if (!carmenLog && !index.problem.empty()) {
    std::cerr << "Cannot replay the log: " << index.problem << ".\n";
    return 1;
  }
  // Loaded with the default cell size of 0.1 m. The 10 cells per metre used to cut the picture,
  // and the wall distance of 2 cells reported as 0.2 m, both depend on it.
  std::optional<OfflineMap> map = loadMapImage(mapPath);
  if (!map) return 1;
  // Indexed by step number; an empty entry means that the step has no reference pose. The poses
  // stay in the map file's world frame until a replay step is built from them.
  std::vector<std::optional<std::array<double, 3>>> reference;
  if (!referencePath.empty()) {
    int bad = 0;
    auto read = movo::view::readStepReference(referencePath, &bad);
    if (!read) {
      std::cerr << "Cannot read the reference " << referencePath << ".\n";
      return 1;
    }
    if (bad > 0) std::cerr << bad << " lines of " << referencePath << " were not poses; skipped.\n";
    reference = std::move(*read);
  }
  movo::view::ReplayRun replay;
  // As the localizer fetches it: a profile that reads only the world grid gets its part.
  if (!profile->wholeMap) map->cells = cutToWorldGrid(std::move(map->cells), std::cerr);
  const MapWorldFrame frame = map->frame;
  // The engine works in the map's own frame, so a start pose given in world coordinates is
  // converted once here. Estimates go the other way, through toWorld, just before they are
  // printed.
  if (!frame.isIdentity()) {
    const PlanarPose start = frame.toMap(PlanarPose{initX, initY, initHeading});
    initX = start.x;
    initY = start.y;
    initHeading = start.heading;
    if (useInitPose != 0) {
      std::fprintf(stderr, "Start pose in the map frame of %s: %.17g %.17g %.17g\n",
                   mapPath.c_str(), initX, initY, initHeading);
    }
  }
  // The picture's name and size are checked before the replay, so an unusable request fails at
  // once and not after the whole log has been processed.
  if (!trajectoryPath.empty()) {
    bool writable = false;
    // An exception from the image library counts as "no writer": writable keeps its initial false
    // and the message below is given.
    try {
      writable = cv::haveImageWriter(trajectoryPath);
    } catch (const cv::Exception&) {
    }
    if (!writable) {
      std::cerr << "Cannot write the trajectory picture \"" << trajectoryPath
                << "\": its name must end in an image type, such as .png or .jpg.\n";
      return 2;
    }
    // The leading cast makes the whole product a double, so a large map cannot overflow int.
    const double pixels =
        static_cast<double>(map->grey.cols) * map->grey.rows * imageScale * imageScale;
    if (pixels > kMaxPicturePixels) {
      // Searches downwards for a scale that fits. A map of 4000 x 4000 cells at scale 3 needs 144
      // million pixels, so 2 is suggested, which needs 64 million. At 1 the search stops even if
      // the map is still too large, hence the second wording of the advice.
      int fits = imageScale;
      while (fits > 1 &&
             static_cast<double>(map->grey.cols) * map->grey.rows * fits * fits > kMaxPicturePixels)
        --fits;
      std::cerr << "The trajectory picture of this " << map->grey.cols << " x " << map->grey.rows
                << " map at --image-scale " << imageScale << " would have " << pixels / 1e6
                << " million pixels, more than the " << kMaxPicturePixels / 1e6
                << " million the runner draws; use --image-scale " << fits
                << (fits == 1 ? " (or a smaller map)" : " or less") << ".\n";
      return 2;
    }
  }
  // The image is read again only for the trajectory picture: without one it goes now,
  // before the engine builds its field of the map (a byte per cell fewer at the peak).
  if (trajectoryPath.empty()) map->grey.release();
  // Seeding must come before the particles are placed and the engine is built, so that random
  // numbers drawn there follow the seed too.
  if (seeded) seedRandomForTest(seed);

  // The table goes to the original standard output; what the engine itself writes
  // to standard output goes to the error stream (verbose) or nowhere.
  std::fflush(stdout);
  // dup gives the table its own descriptor for the original standard output. This has to happen
  // before dup2 below points descriptor 1 elsewhere; in the other order the table would follow the
  // engine's texts.
  FILE* table = fdopen(dup(STDOUT_FILENO), "w");
  if (table == nullptr) {
    std::perror("standard output");
    return 1;
  }
  const int engineOut = verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  // Redirecting the descriptor itself catches printf as well as std::cout. After dup2 the extra
  // descriptor is no longer needed. If no target could be opened, standard output stays as it was
  // and the run goes on.
  if (engineOut >= 0) {
    dup2(engineOut, STDOUT_FILENO);
    close(engineOut);
  }
  // The progress messages of the engine, the particle placement and the log reader: the
  // error stream with --verbose, else nowhere (a stream without a buffer drops them).
  std::ostream dropped(nullptr);
  std::ostream& progress = verbose ? std::cerr : dropped;
  GlobalMapStaging staging;
  // The pose values are in the map frame by now, whichever frame the options gave them in. Without
  // --USE_INIT_POSE 1 the staging keeps its defaults.
  if (useInitPose != 0) {
    staging.useInitialPose = true;
    staging.initialPoseX = initX;
    staging.initialPoseY = initY;
    staging.initialPoseHeading = initHeading;
  }
  std::optional<InitialParticleSet> initial =
      placeParticles(staging, map->cells, particles, progress);
  if (!initial) {
    // placeParticles said why; its message is dropped with the progress messages.
    std::cerr << "No initial particle set could be built on the map " << mapPath
              << " (the map has no free cell a particle can be placed on, or no usable size).\n";
    return 1;
  }

  // What the log reader refused, and steps missing from the log, are said on the
  // error stream even when the progress messages are dropped.
  std::unique_ptr<SLAMinputFromLog> folderInput;
  // Exactly one of the two readers is created, and later code tests the pointers to see which.
  // Both are declared before the engine, which is given a pointer to the reader, so they are
  // destroyed after it.
  std::unique_ptr<SLAMinputFromCarmen> carmenInput;
  if (carmenLog)
    carmenInput = std::make_unique<SLAMinputFromCarmen>(*carmenLog, firstScan);
  else
    folderInput = std::make_unique<SLAMinputFromLog>(logFolder, progress);
  // The cast to the base class gives both branches a common type; the two reader types have none
  // of their own.
  SLAMinput& input = carmenInput ? static_cast<SLAMinput&>(*carmenInput) : *folderInput;
  // Called after construction and after each loadNext, so a problem is reported next to the step
  // that caused it. With --verbose the problems are still taken but not printed here, since the
  // reader's progress stream then goes to the error stream itself.
  auto reportProblems = [&] {
    if (!folderInput) return;
    for (const std::string& problem : folderInput->takeProblems()) {
      if (!verbose) std::fprintf(stderr, "%s\n", problem.c_str());
    }
  };
  // Reports the gap that starts at n and ends just before the next step present. With steps 0 to 4
  // and 9, n = 5 finds 9 and reports 5 to 8. Some step after n must exist, because next is
  // dereferenced; both callers ask only about an absent n before the last step.
  auto reportMissingFrom = [&](int n) {
    const auto next = std::upper_bound(index.steps.begin(), index.steps.end(), n);
    std::fprintf(stderr, "%s\n", logfiles::missingStepsMessage(logFolder, n, *next - 1).c_str());
  };
  reportProblems();
  // A gap at the very start is reported here, because the check in the loop needs the step before
  // the gap to be present.
  if (folderInput && !index.has(0)) reportMissingFrom(0);
  // The particle set and the profile are moved into the engine and must not be read after this
  // line.
  LocalizationEngine engine(particles, &input, false, false, std::move(*initial),
                            std::move(*profile), progress);
  // The cells are read again only for the replay page and the alignment figures;
  // without them the engine may release them while it builds its search maps.
  if (htmlPath.empty() && !alignment) {
    // After this move map->cells must not be read. Any new use of the cells after the replay has
    // to be added to the condition above, as the replay page and the alignment are.
    engine.setGlobalMap(std::move(map->cells));
  } else {
    engine.setGlobalMap(map->cells);
  }
  engine.setThreadCount(threads);
  // Stays null when no file was asked for, and the loop uses that as its test.
  FILE* states = statesPath.empty() ? nullptr : std::fopen(statesPath.c_str(), "w");
  if (!statesPath.empty() && states == nullptr) {
    std::cerr << "Cannot write " << statesPath << ".\n";
    return 1;
  }

  FILE* memory = memoryPath.empty() ? nullptr : std::fopen(memoryPath.c_str(), "w");
  if (!memoryPath.empty() && memory == nullptr) {
    std::cerr << "Cannot write " << memoryPath << ".\n";
    return 1;
  }
  if (memory != nullptr) {
    std::fprintf(memory, "# cycle rss_mb peak_mb landmarks_mean landmarks_max\n");
  }

  // Filled together, so trajectory[i] and scans[i] belong to the same cycle. The alignment figures
  // and the picture both rely on this.
  std::vector<PoseMm> trajectory;
  std::vector<LaserScan> scans;
  int processed = 0;
  // Holds the last state reported, so a message appears only when the estimate leaves the map or
  // returns to it.
  bool offMap = false;
  // The limit counts processed cycles, not file sets: a set that does not advance the engine
  // leaves processed unchanged.
  while (steps < 0 || processed < steps) {
    if (carmenInput) {
      if (!carmenInput->loadNext()) break;
    } else {
      const int n = folderInput->currentFrameIndex();
      // The replay walks through every number up to the last step present, including the absent
      // ones, so a gap does not end it.
      if (n > index.last()) break;
      // True only at the first step of a gap. With 5 to 8 absent it reports at 5 and stays silent
      // at 6, 7 and 8.
      if (!index.has(n) && index.has(n - 1)) reportMissingFrom(n);
      folderInput->loadNext();
      reportProblems();
    }
    LaserScan pendingScan;
    // Read before the scan is taken and before the cycle runs, since both can change what the
    // input reports as new.
    const bool willRun = input.isLaserNew() && input.isPoseNew();
    const bool keepScans = !trajectoryPath.empty() || alignment;
    if (willRun && keepScans) {
      // Keep the scan for the picture: take it and store it back as new.
      pendingScan = input.takeLaserScan();
      input.setLaserScan(pendingScan);
    }
    // A cycle counts as processed only if it advances the engine's step number. The old number is
    // kept because it also labels this cycle in the table, the states file and the replay.
    const int before = engine.step();
    const auto t0 = std::chrono::steady_clock::now();
    engine.processCycle();
    const auto t1 = std::chrono::steady_clock::now();
    if (engine.step() == before) continue;
    // Waits from the start of the cycle, not from its end: with --cycle-ms 100 and 30 ms of work,
    // about 70 ms remain. A cycle that took longer does not wait. The printed time is t1 - t0 and
    // leaves the wait out.
    if (cycleMs > 0) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(cycleMs));
    ++processed;
    if (engine.estimateOffMap() != offMap) {
      // Said even when the engine's own message is dropped: no pose is tracked off the
      // map unnoticed.
      offMap = engine.estimateOffMap();
      if (!verbose)
        std::fprintf(stderr,
                     offMap ? "Step %d: the robot left the map the laser update scores against "
                              "(the estimate or most particles are off it); no map checks the "
                              "pose there.\n"
                            : "Step %d: the estimate is on the map again.\n",
                     before);
    }
    // The estimate is in millimetres in the map frame. The table gets metres in the file's world
    // frame, while the picture and the replay page use the map frame, so e itself is left
    // unconverted.
    const PoseMm e = engine.estimatedPose();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    PlanarPose reported{e.x / 1000.0, e.y / 1000.0, e.heading};
    if (!frame.isIdentity()) reported = frame.toWorld(reported);
    std::fprintf(table, "%d %.4f %.4f %.5f %.3f\n", before, reported.x, reported.y,
                 reported.heading, ms);
    std::fflush(table);
    if (states != nullptr) {
      // An engine without a recovery policy returns null, and the states file then gets no lines.
      if (const RecoveryPolicy* recovery = engine.recovery()) {
        const RecoveryStatus& r = recovery->status();
        std::fprintf(states, "%d %d %.4f %.4f %d %.1f\n", before, static_cast<int>(r.state),
                     r.quality, r.shortAverage, r.searches, r.searchMsTotal);
        std::fflush(states);
      }
    }
    if (memory != nullptr && processed % 100 == 0) writeMemoryLine(memory, processed, engine);
    if (keepScans) {
      trajectory.push_back(e);
      scans.push_back(pendingScan);
    }
    if (!htmlPath.empty()) {
      // The replay draws in the map's own frame (cell (0, 0) at the origin).
      movo::view::ReplayStep r;
      r.step = before;
      r.x = e.x / 1000.0;
      r.y = e.y / 1000.0;
      r.heading = e.heading;
      r.cycleMs = ms;
      // The step number indexes the reference, so it is checked against both ends, and then for an
      // entry that holds a pose, before use.
      if (before >= 0 && static_cast<std::size_t>(before) < reference.size() &&
          reference[static_cast<std::size_t>(before)]) {
        const auto& w = *reference[static_cast<std::size_t>(before)];
        // Reference poses come in the world frame and must be moved into the map frame to lie on
        // the same drawing as the estimate.
        const PlanarPose m = frame.isIdentity() ? PlanarPose{w[0], w[1], w[2]}
                                                : frame.toMap(PlanarPose{w[0], w[1], w[2]});
        r.reference = std::array<double, 3>{m.x, m.y, m.heading};
      }
      const std::vector<Particle>& set = engine.particles();
      // The division rounds up so that the maximum is not exceeded. With a maximum of 300, 1000
      // particles give 1299 / 300 = 4, which keeps 250 of them, and 300 particles give 1. An empty
      // set gives 0, and the loop does not run.
      const std::size_t stride =
          (set.size() + movo::view::kReplayParticlesMax - 1) / movo::view::kReplayParticlesMax;
      for (std::size_t k = 0; stride > 0 && k < set.size(); k += stride) {
        const PathPose& p = set[k].lastPose();
        // Each particle kept adds four floats in a fixed order: x, y, heading, weight. Whatever
        // reads this flat list depends on that order.
        r.particles.insert(r.particles.end(),
                           {static_cast<float>(p.x / 1000.0), static_cast<float>(p.y / 1000.0),
                            static_cast<float>(p.heading), static_cast<float>(set[k].weight())});
      }
      replay.steps.push_back(std::move(r));
    }
  }
  if (!htmlPath.empty()) {
    // The cells are still here because a requested replay page made setGlobalMap receive them
    // without a move.
    std::optional<movo::view::MapPicture> picture = movo::view::mapPicture(
        static_cast<unsigned>(map->cells.width), static_cast<unsigned>(map->cells.height),
        map->cells.xScale, map->cells.cells.toVector());
    std::string error;
    replay.title = "offline run: " + (logFolder.empty() ? std::string(".") : logFolder) + ", " +
                   std::to_string(particles) + " particles, " + profileName;
    if (picture) replay.map = std::move(*picture);
    // The page is written only if the map picture exists. error is passed only to that call, so
    // without a picture the fixed text is printed instead.
    if (!picture || !movo::view::writeReplayHtml(htmlPath, replay, &error)) {
      std::cerr << (picture ? error : std::string("The map cannot be drawn.")) << "\n";
      return 1;
    }
  }
  if (memory != nullptr) {
    // Adds the closing line unless the loop has just written it: 250 cycles give lines at 100, 200
    // and 250, while 300 cycles need no extra one.
    if (processed % 100 != 0) writeMemoryLine(memory, processed, engine);
    std::fclose(memory);
  }
  if (save) {
    // The engine writes into save/ and skips what it cannot open; the folder is made
    // here so that asking for the files is enough.
    std::error_code made;
    // This overload reports file system errors through the code instead of throwing. A folder that
    // already exists is not an error, although the call then returns false, so the code is tested
    // and not the result.
    std::filesystem::create_directories("save", made);
    engine.saveResults();
    if (made || !std::filesystem::is_directory("save")) {
      std::fprintf(stderr, "Cannot create the folder save/: %s\n", made.message().c_str());
    }
  }
  // The check for an empty trajectory also protects the two divisions by its size below.
  if (alignment && !trajectory.empty()) {
    double score = 0.0, near = 0.0;
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
      // Each scan is scored as a log of a single step, so no motion between steps enters the
      // figure.
      const std::vector<LogStep> one{LogStep{PoseMm{}, scans[i]}};
      // The candidate takes metres, while wallShareWithin below gets the same pose in millimetres.
      const StartPoseCandidate at{trajectory[i].x / 1000.0, trajectory[i].y / 1000.0,
                                  trajectory[i].heading, 0.0};
      score += scoreStartPose(map->cells, one, at, 1, 1, 2.0);
      near += wallShareWithin(map->cells, scans[i], trajectory[i], 2.0);
    }
    std::fprintf(
        stderr, "alignment: mean end-point score %.3f, end points within 0.2 m of a wall %.1f %%\n",
        score / trajectory.size(), 100.0 * near / trajectory.size());
  }
  if (!trajectoryPath.empty()) {
    // The grey image is still loaded because it is released early only when no picture was asked
    // for. The poses are passed in the map frame, as the drawing expects.
    cv::Mat picture = drawTrajectory(map->grey, trajectory, scans, scanEvery, imageScale);
    if (haveView) {
      // Metres to picture pixels (row 0 at the top of the map).
      const double perM = imageScale * 10.0;
      // The corners may come in either order. At scale 2 there are 20 pixels per metre, so the
      // view 1,2,3,5 on a picture of 400 rows covers columns 20 to 60 and rows 300 to 360. The
      // view counts metres from the map's bottom-left corner.
      const int x0 = static_cast<int>(std::min(view[0], view[2]) * perM);
      const int x1 = static_cast<int>(std::max(view[0], view[2]) * perM);
      const int y0 = static_cast<int>(picture.rows - std::max(view[1], view[3]) * perM);
      const int y1 = static_cast<int>(picture.rows - std::min(view[1], view[3]) * perM);
      // The intersection trims a view that reaches past the map. If nothing is left, the whole
      // picture is written. clone gives the cut its own pixels instead of a window into the larger
      // image.
      const cv::Rect wanted =
          cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, picture.cols, picture.rows);
      if (wanted.area() > 0) picture = picture(wanted).clone();
    }
    if (!cv::imwrite(trajectoryPath, picture)) {
      std::cerr << "Cannot write " << trajectoryPath << ".\n";
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  // Nothing may end the runner with an uncaught exception (status 134): an allocation
  // that fails and whatever the image library throws are said as errors.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand before the general one to
    // be reached.
    std::fprintf(stderr, "Not enough memory for this run (fewer particles or a smaller map).\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The run failed: %s\n", e.what());
  }
  // Both handlers end here, so a caught exception gives the same status as other failures during
  // the run.
  return 1;
}
