/*
 * Starts a naming service, then the program, polls until the component resolves by name, and
 * finally connects to its service port to read the servant's reference out of the connection
 * properties. start() keeps this order because each step needs what the one before it produced; a
 * step that fails puts its reason in error_ and returns false. The references found stay in
 * members, where the header's accessors read them. Two free helpers supply map files and the cells
 * expected from them, computed without the server.
 */
#include "tests/mapserver/grid_host_runner.h"

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/client_orb.h"
#include "tests/support/naming_path.h"
#include "tests/support/wait_for.h"

#ifndef MOVO_GRIDHOSTCOMP
#error "MOVO_GRIDHOSTCOMP must name the GridHostComp program"
#endif

namespace movo::test {

namespace {

constexpr auto kStartTimeout = std::chrono::milliseconds(15000);

// The reference published by the port when a connection is made on it alone.
Movo::AbsoluteMapService_ptr serviceFromPort(RTC::PortService_ptr port, std::string& error) {
  RTC::ConnectorProfile profile;
  profile.name = "mapserver-test";
  profile.connector_id = "";
  profile.ports.length(1);
  // The sequence releases its element when it is destroyed, so it needs a reference of its own;
  // the caller keeps the one passed in.
  profile.ports[0] = RTC::PortService::_duplicate(port);
  profile.properties.length(0);
  // The profile is an in/out argument: the properties searched below are those the port filled in
  // during this call.
  const RTC::ReturnCode_t code = port->connect(profile);
  if (code != RTC::RTC_OK) {
    error = "connect on the service port returned " + std::to_string(code);
    return Movo::AbsoluteMapService::_nil();
  }
  const std::string key = "port.Movo::AbsoluteMapService.AbsoluteMapService";
  for (CORBA::ULong i = 0; i < profile.properties.length(); ++i) {
    if (key != profile.properties[i].name.in()) continue;
    const char* ior = nullptr;
    // The extracted string still belongs to the property, so it is not freed here.
    if (!(profile.properties[i].value >>= ior)) break;
    CORBA::Object_var object = clientOrb()->string_to_object(ior);
    return Movo::AbsoluteMapService::_narrow(object);
  }
  error = "the connection carries no " + key;
  return Movo::AbsoluteMapService::_nil();
}

}  // namespace

GridHostRunner::GridHostRunner() = default;

// Runs before any member is destroyed, so the program is stopped while its working directory and
// naming service still exist.
GridHostRunner::~GridHostRunner() { process_.stop(); }

std::string GridHostRunner::log() const {
  return "--- GridHostComp stdout:\n" + process_.stdoutText() + "--- GridHostComp stderr:\n" +
         process_.stderrText();
}

bool GridHostRunner::start(const std::vector<std::string>& extra_args) {
  if (!naming_.start()) {
    error_ = "naming service: " + naming_.error();
    return false;
  }
  ChildOptions options;
  options.argv = {MOVO_GRIDHOSTCOMP, "-o", "corba.nameservers:" + naming_.address()};
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  options.working_dir = work_dir_.path();
  // An inherited value could point the program at another configuration file and change the
  // settings under test.
  options.unset_env = {"RTC_MANAGER_CONFIG"};
  if (!process_.start(options)) {
    error_ = "GridHostComp: " + process_.error();
    return false;
  }
  component_path_ = movo::test::componentPath(naming_.port(), "GridHost0");
  const bool found = waitFor(
      [&] {
        // A program that has exited will never register, so this ends the wait early; component_
        // is still nil then, which the check after the wait reports as a failure.
        if (!process_.running()) return true;
        component_ = resolveComponent(component_path_);
        return !CORBA::is_nil(component_);
      },
      kStartTimeout, std::chrono::milliseconds(50));
  if (!found || CORBA::is_nil(component_)) {
    error_ = "GridHost0 did not appear at " + component_path_ + "\n" + log();
    return false;
  }
  try {
    RTC::PortServiceList_var ports = component_->get_ports();
    for (CORBA::ULong i = 0; i < ports->length(); ++i) {
      RTC::PortProfile_var profile = ports[i]->get_port_profile();
      if (std::string(profile->name.in()) != "GridHost0.AbsoluteMapService") continue;
      service_ = serviceFromPort(ports[i], error_);
      if (CORBA::is_nil(service_)) {
        error_ += "\n" + log();
        return false;
      }
      return true;
    }
    error_ = "GridHost0 has no port GridHost0.AbsoluteMapService\n" + log();
  } catch (const CORBA::Exception& e) {
    error_ = std::string("CORBA exception while finding the service: ") + e._name() + "\n" + log();
  }
  return false;
}

bool writeMapAtomically(const std::string& path, const cv::Mat& grey) {
  const std::filesystem::path target(path);
  std::error_code ignored;
  std::filesystem::create_directories(target.parent_path(), ignored);
  // The name must end in .png because imwrite picks the encoder from the extension.
  const std::string temporary = path + ".new.png";
  if (!cv::imwrite(temporary, grey)) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::vector<uint8_t> referenceOctetWindow(const cv::Mat& grey, long c0, long r0, long width,
                                          long height) {
  std::vector<uint8_t> cells;
  // Rows run from the window's last image row up to r0: with r0 = 0 and height = 2, row 1 comes
  // before row 0. The signed counter lets the loop end below zero.
  for (long k = height - 1; k >= 0; --k) {
    for (long j = 0; j < width; ++j) {
      const long column = c0 + j;
      const long row = r0 + k;
      const bool inside = column >= 0 && row >= 0 && column < grey.cols && row < grey.rows;
      // Integer arithmetic truncates: grey 128 gives 12800 / 255 = 50.
      cells.push_back(inside ? static_cast<uint8_t>(grey.at<uint8_t>(row, column) * 100 / 255)
                             : uint8_t{255});
    }
  }
  return cells;
}

}  // namespace movo::test
