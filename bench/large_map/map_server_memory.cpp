// Peak memory of GridHostComp serving a large map to the localizer's windowed fetch:
// the map image is copied into the program's map file, the program started behind a
// private naming service, the whole map fetched in windows of 1 MB (as the localizer
// of the robust profile fetches it), and the program's peak resident size (VmHWM) is
// printed with bytes per map cell, before and after the fetch.
//
//   map_server_memory IMAGE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "localizer/map_acquisition.h"
#include "tests/mapserver/grid_host_runner.h"

namespace {

// VmHWM of a process in kB (0 when it cannot be read).
long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: map_server_memory IMAGE\n");
    return 2;
  }
  const cv::Mat grey = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  movo::test::GridHostRunner runner;
  if (!movo::test::writeMapAtomically(runner.defaultMapPath(), grey)) {
    std::fprintf(stderr, "cannot write the map file\n");
    return 1;
  }
  if (!runner.start()) {
    std::fprintf(stderr, "GridHostComp did not start: %s\n", runner.error().c_str());
    return 1;
  }
  const double cells = static_cast<double>(grey.cols) * grey.rows;
  const pid_t pid = runner.process().pid();
  const long before = peakKb(pid);
  std::ostringstream err;
  const FetchedMap fetched =
      fetchGlobalMapInWindows(runner.service(), err, kMapWindowBytes, kWholeMap);
  const long after = peakKb(pid);
  if (fetched.outcome != MapFetch::kMap) {
    std::fprintf(stderr, "the map did not arrive: %s\n", err.str().c_str());
    return 1;
  }
  std::printf(
      "map %d x %d cells: map server peak %.0f MB (%.2f bytes per cell) after the fetch, "
      "%.0f MB before\n",
      grey.cols, grey.rows, after / 1024.0, after * 1024.0 / cells, before / 1024.0);
  return 0;
}
