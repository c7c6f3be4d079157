// movo_sim_log: writes a simulated run as a log folder in the localizer's log format,
// for the log player, the offline runner and tests:
//   movo_sim_log --map MAP.png --route ROUTE.txt --out DIR [--frames N] [--seed S]
//                [--camera on|off] [--speed M_PER_S] [--frame-period S]
//                [--world_NAME VALUE ...] [--world-image FILE]
// DIR/data/pose%06d.txt (odometry x, y in m, heading in rad), lrf%06d.txt (start and
// end angle in sensor degrees, count, ranges in mm), and with the camera
// image%06d.jpg and stereo%06d.txt ("x y z k" per pixel k that has a point, metres,
// x right, y up, z forward). DIR/truth.csv holds the true pose of every frame as
// "step,x,y,heading" lines (map frame), a reference for movo_eval. The --world_*
// options change the world the sensors see (furniture, doors, people; see
// ChangedWorld), not the map; --world-image writes that world without its people.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "tools/sim/robot_simulation.h"

using namespace movo::sim;

namespace {

int usage() {
  std::cerr
      << "usage: movo_sim_log --map MAP.png --route ROUTE.txt --out DIR [--frames N] [--seed S]\n"
         "                    [--camera on|off] [--speed M_PER_S] [--frame-period S]\n"
         "                    [--world_NAME VALUE ...] [--world-image FILE]\n"
         "changed world (the sensors see it, the map stays as it is):\n";
  for (const WorldParameter& p : worldParameterList())
    std::cerr << "  --" << p.name << " (" << p.defaultValue << ")  " << p.meaning << "\n";
  return 2;
}

bool makeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string map_path, route_path, out, world_image;
  WorldOptions world;
  double frames = 0, seed = 1, speed = 0.6, period = 0.4;
  bool camera = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = has_value;
    if (!has_value) {
    } else if (arg == "--map") {
      map_path = argv[++i];
    } else if (arg == "--route") {
      route_path = argv[++i];
    } else if (arg == "--out") {
      out = argv[++i];
    } else if (arg == "--frames") {
      ok = number(argv[++i], frames) && frames >= 0;
    } else if (arg == "--seed") {
      ok = number(argv[++i], seed) && seed >= 0;
    } else if (arg == "--speed") {
      ok = number(argv[++i], speed) && speed > 0;
    } else if (arg == "--frame-period") {
      ok = number(argv[++i], period) && period > 0;
    } else if (arg == "--world-image") {
      world_image = argv[++i];
    } else if (arg.rfind("--world_", 0) == 0) {
      double value = 0.0;
      std::string why;
      ok = number(argv[++i], value) && setWorldParameter(world, arg.substr(2), value, &why);
      if (!why.empty()) std::cerr << why << "\n";
    } else if (arg == "--camera") {
      const std::string v = argv[++i];
      ok = v == "on" || v == "off";
      camera = v == "on";
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "bad option or value: " << arg << "\n";
      return usage();
    }
  }
  if (map_path.empty() || route_path.empty() || out.empty()) return usage();
  SimMap map;
  SimRoute route;
  std::string error;
  if (!map.load(map_path, 0.1, &error) || !route.load(route_path, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  SimulationOptions options;
  options.route.speed = speed;
  options.route.framePeriod = period;
  options.cameraEnabled = camera;
  options.seed = static_cast<uint64_t>(seed);
  options.world = world;
  const RobotSimulation simulation(std::move(map), route, options);
  const WorldChanges& changes = simulation.world().changes();
  if (world.changesMap() || world.people.count > 0) {
    std::printf(
        "changed world: %d of %d pieces of furniture moved, %d removed, %d boxes added, %d of %d "
        "doors closed, %d openings, %d people\n",
        changes.moved, changes.furniture, changes.removed, changes.added, changes.doorsClosed,
        changes.doors, changes.doorsOpened, simulation.world().people().count());
  }
  if (!world_image.empty() && !cv::imwrite(world_image, simulation.world().staticWorld().image())) {
    std::cerr << "cannot write " << world_image << "\n";
    return 1;
  }
  int count = simulation.frameCount();
  if (frames > 0) count = std::min(count, static_cast<int>(frames));
  if (!makeDir(out) || !makeDir(out + "/data")) {
    std::cerr << "cannot create " << out << "/data: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::FILE* truth = std::fopen((out + "/truth.csv").c_str(), "w");
  if (truth == nullptr) {
    std::cerr << "cannot write " << out << "/truth.csv\n";
    return 1;
  }
  std::fputs("step,x,y,heading\n", truth);
  char name[64];
  for (int k = 0; k < count; ++k) {
    const SimFrame f = simulation.frame(k);
    std::fprintf(truth, "%d,%.6f,%.6f,%.6f\n", k, f.truth.x, f.truth.y, f.truth.heading);
    std::snprintf(name, sizeof name, "/data/pose%06d.txt", k);
    if (std::FILE* p = std::fopen((out + name).c_str(), "w")) {
      std::fprintf(p, "%.6f\n%.6f\n%.6f\n", f.odometry.x, f.odometry.y, f.odometry.heading);
      std::fclose(p);
    }
    std::snprintf(name, sizeof name, "/data/lrf%06d.txt", k);
    if (std::FILE* l = std::fopen((out + name).c_str(), "w")) {
      std::fprintf(l, "%.4f\n%.4f\n%zu\n", f.laser.startPosition, f.laser.endPosition,
                   f.laser.distance.size());
      for (int32_t r : f.laser.distance) std::fprintf(l, "%d\n", r);
      std::fclose(l);
    }
    if (f.hasCamera) {
      std::snprintf(name, sizeof name, "/data/image%06d.jpg", k);
      cv::imwrite(out + name, f.camera.image, {cv::IMWRITE_JPEG_QUALITY, 95});
      std::snprintf(name, sizeof name, "/data/stereo%06d.txt", k);
      if (std::FILE* s = std::fopen((out + name).c_str(), "w")) {
        for (size_t i = 0; i < f.camera.stereo.size(); ++i) {
          const StereoPoint& q = f.camera.stereo[i];
          if (q.valid()) std::fprintf(s, "%.4f %.4f %.4f %zu\n", q.x, q.y, q.z, i);
        }
        std::fclose(s);
      }
    }
  }
  std::fclose(truth);
  std::printf("%d frames written to %s/data\n", count, out.c_str());
  return 0;
}
