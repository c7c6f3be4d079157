// A running GridHostComp for system tests and benchmarks: a private naming service,
// the program started in a fresh working directory (so "MapData" keeps its default
// "data/gmap.png", relative to that directory), its component resolved through the
// naming service and the servant's reference taken from the port's connection.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Movo.hh"
#include "RTC.hh"
#include "tests/support/child_process.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"

namespace movo::test {

class GridHostRunner {
 public:
  GridHostRunner();
  ~GridHostRunner();  // stops the program and the naming service

  // Starts everything; false with the reason in error(). `extra_args` go to the
  // program after the naming option (e.g. {"-o", "key:value"}).
  bool start(const std::vector<std::string>& extra_args = {});

  Movo::AbsoluteMapService_ptr service() const { return service_.in(); }
  RTC::RTObject_ptr component() const { return component_.in(); }
  // Naming path of the component, as rtsys takes it.
  const std::string& componentPath() const { return component_path_; }
  ChildProcess& process() { return process_; }
  // Working directory of the program and the default map file inside it.
  const TempDir& workDir() const { return work_dir_; }
  std::string defaultMapPath() const { return work_dir_.file("data/gmap.png"); }
  const std::string& error() const { return error_; }
  // Program output so far, for failure messages.
  std::string log() const;

 private:
  NamingService naming_;
  TempDir work_dir_{"mapserver-run"};
  ChildProcess process_;
  RTC::RTObject_var component_;
  Movo::AbsoluteMapService_var service_;
  std::string component_path_;
  std::string error_;
};

// Writes `grey` (CV_8UC1) as a PNG next to `path`, then renames it over `path`, so a
// reader never sees a half-written file. Creates the parent folder.
bool writeMapAtomically(const std::string& path, const cv::Mat& grey);

// Cells of the window (column c0, row r0 from the top, width x height) of `grey` the
// slow way, bottom window row first: octets grey * 100 / 255, 255 outside.
std::vector<uint8_t> referenceOctetWindow(const cv::Mat& grey, long c0, long r0, long width,
                                          long height);

}  // namespace movo::test
