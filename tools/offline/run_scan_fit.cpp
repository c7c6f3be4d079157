// The scan fit of an offline run, per processed cycle: the share of the cycle's valid
// beams that end within a tolerance of a map wall, seen from the estimate (the
// measure of tools/eval for logs without a reference). Reads the runner's table
// (step x y heading ms, map frame) and the log's laser files of those steps; prints
//   step fit
// per row (fit -1 when the scan has no valid beam).
//
//   run_scan_fit --map IMAGE --log DIR --run TABLE [--tolerance 0.2] [--offset K]
// --offset: the run's step s used the log's file set s + K (a replay started later).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/eval/scan_fit.h"
#include "tools/player/log_reader.h"

int main(int argc, char** argv) {
  std::string mapPath, logDir, runPath;
  double tolerance = 0.2;
  int offset = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--map")
      mapPath = value;
    else if (key == "--log")
      logDir = value;
    else if (key == "--run")
      runPath = value;
    else if (key == "--tolerance")
      tolerance = std::atof(value.c_str());
    else if (key == "--offset")
      offset = std::atoi(value.c_str());
    else {
      std::cerr << "Unknown option " << key << ".\n";
      return 2;
    }
  }
  if (mapPath.empty() || logDir.empty() || runPath.empty() || !(tolerance > 0.0)) {
    std::cerr
        << "usage: run_scan_fit --map IMAGE --log DIR --run TABLE [--tolerance 0.2] [--offset K]\n";
    return 2;
  }
  movo::sim::SimMap map;
  std::string error;
  if (!map.load(mapPath, 0.1, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const movo::eval::ScanFit fit(map, tolerance);
  std::ifstream run(runPath);
  if (!run) {
    std::cerr << "Cannot open " << runPath << ".\n";
    return 1;
  }
  std::string line;
  while (std::getline(run, line)) {
    std::istringstream in(line);
    int step = 0;
    double x = 0.0, y = 0.0, heading = 0.0;
    if (!(in >> step >> x >> y >> heading)) continue;
    char name[64];
    std::snprintf(name, sizeof name, "/data/lrf%06d.txt", step + offset);
    const auto scan = movo::player::LogReader::readLaser(logDir + name);
    double f = -1.0;
    if (scan) f = fit.fit(movo::sim::SimPose{x, y, heading}, *scan);
    std::printf("%d %.4f\n", step, f);
  }
  return 0;
}
