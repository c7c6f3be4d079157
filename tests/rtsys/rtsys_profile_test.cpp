// RT system profiles: the XML the system editor writes, read by rtsys, and the shipped
// systems brought up and taken down with real programs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/naming_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/rtsys/rts_profile.h"

namespace {

using namespace std::chrono_literals;
using movo::test::ChildOptions;
using movo::test::ChildProcess;
using movo::test::waitFor;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// As the system editor saves it: the port's component path in COMPONENT_PATH_ID, the
// data-port settings as attributes.
const char* const kSmallProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<rts:RtsProfile rts:version="0.2" rts:id="RTSystem:x:y:1.0"
    xmlns:rts="http://www.openrtp.org/namespaces/rts"
    xmlns:rtsExt="http://www.openrtp.org/namespaces/rts_ext">
  <rts:Components rts:instanceName="Robot0" rts:pathUri="localhost/Robot0.rtc"
      rts:activeConfigurationSet="fast" rts:id="RTC:a:b:Robot:1.0">
    <rts:ConfigurationSets rts:id="fast">
      <rts:ConfigurationData rts:name="speed" rts:data="2.5"/>
    </rts:ConfigurationSets>
    <rts:ConfigurationSets rts:id="__widget__">
      <rts:ConfigurationData rts:name="speed" rts:data="text"/>
    </rts:ConfigurationSets>
  </rts:Components>
  <rts:Components rts:instanceName="Loc0" rts:pathUri="localhost/host.host_cxt/Loc0.rtc"/>
  <rts:DataPortConnectors rts:name="odo" rts:connectorId="c1"
      rts:dataType="IDL:RTC/TimedPose2D:1.0" rts:subscriptionType="new">
    <rts:sourceDataPort rts:instanceName="Robot0" rts:portName="Robot0.odometry">
      <rtsExt:Properties rtsExt:name="COMPONENT_PATH_ID" rtsExt:value="localhost/Robot0.rtc"/>
    </rts:sourceDataPort>
    <rts:targetDataPort rts:instanceName="Loc0" rts:portName="Loc0.odometry"/>
    <rtsExt:Properties rtsExt:name="dataport.subscription_type" rtsExt:value="flush"/>
  </rts:DataPortConnectors>
  <rts:ServicePortConnectors rts:name="map" rts:connectorId="c2">
    <rts:sourceServicePort rts:instanceName="Loc0" rts:portName="Loc0.mapServer"/>
    <rts:targetServicePort rts:instanceName="Robot0" rts:portName="Robot0.mapServer"/>
  </rts:ServicePortConnectors>
</rts:RtsProfile>)";

TEST(RtsProfile, ComponentsSetsAndConnectorsAsTheEditorWritesThem) {
  std::string why;
  const auto profile =
      rtsys::parseRtsProfile(kSmallProfile, &why, {{"localhost", "localhost:2810"}});
  ASSERT_TRUE(profile) << why;
  ASSERT_EQ(profile->components.size(), 2u);
  EXPECT_EQ(profile->components[0].path, "localhost:2810/Robot0.rtc");
  EXPECT_EQ(profile->components[0].activeSet, "fast");
  ASSERT_EQ(profile->components[0].sets.size(), 2u);
  EXPECT_EQ(profile->components[0].sets[0].data, (rtsys::PropertyList{{"speed", "2.5"}}));
  ASSERT_EQ(profile->connectors.size(), 2u);
  const rtsys::RtsConnector& odo = profile->connectors[0];
  EXPECT_FALSE(odo.service);
  EXPECT_EQ(odo.source, "localhost:2810/Robot0.rtc:odometry");
  // Without COMPONENT_PATH_ID the component's own pathUri.
  EXPECT_EQ(odo.target, "localhost:2810/host.host_cxt/Loc0.rtc:odometry");
  EXPECT_EQ(odo.id, "c1");
  // The given property wins over the attribute.
  EXPECT_EQ(rtsys::findProperty(odo.properties, "dataport.subscription_type"), "flush");
  EXPECT_EQ(rtsys::findProperty(odo.properties, "dataport.data_type"), "IDL:RTC/TimedPose2D:1.0");
  EXPECT_TRUE(profile->connectors[1].service);
  EXPECT_EQ(profile->connectors[1].source, "localhost:2810/host.host_cxt/Loc0.rtc:mapServer");
}

TEST(RtsProfile, TextThatIsNoUsableProfileIsRefusedWithTheReason) {
  const std::string good = kSmallProfile;
  struct Case {
    std::string text;
    const char* says;
  };
  std::string unknownPort = good;
  unknownPort.replace(unknownPort.find("rts:instanceName=\"Loc0\" rts:portName=\"Loc0.odometry\""),
                      52, "rts:instanceName=\"Gone0\" rts:portName=\"Gone0.odometry\"");
  const Case cases[] = {
      {"<rts:RtsProfile", "not XML"},
      {"<?xml version=\"1.0\"?><profile/>", "no rts:RtsProfile"},
      {unknownPort, "does not list"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(rtsys::parseRtsProfile(c.text, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

// The shipped systems, brought up with rtsys from their files and taken down again,
// with every program registered as NAME.rtc (naming.formats %n.rtc).
class ShippedSystemTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(naming_.start()) << naming_.error(); }

  bool start(ChildProcess& child, const std::string& program, const std::string& dir) {
    ChildOptions options;
    options.argv = {program, "-o", "corba.nameservers:" + naming_.address(), "-o",
                    "naming.formats:%n.rtc"};
    options.working_dir = dir;
    return child.start(options);
  }
  // The four programs of the shipped systems, registered in the naming service. Relative
  // map and route paths are the project's; the recorder writes in the scratch folder.
  void startPrograms() {
    ASSERT_TRUE(start(mapServer_, GRID_HOST_COMP, PROJECT_ROOT));
    ASSERT_TRUE(start(localizer_, POSE_FINDER_COMP, PROJECT_ROOT));
    ASSERT_TRUE(start(robot_, SIM_ROBOT_COMP, PROJECT_ROOT));
    ASSERT_TRUE(start(recorder_, POSE_RECORDER_COMP, dir_.path()));
    for (const char* name : {"GridHost0", "Localization0", "SimRobot0", "PoseRecorder0"}) {
      ASSERT_TRUE(waitFor(
          [&] {
            return rtsys({"cat", path(name)}).exit_status == 0;
          },
          10s))
          << name;
    }
  }
  // True once the recorder's file holds more than `rows` lines.
  bool recorded(size_t rows, std::chrono::seconds within) {
    return waitFor(
        [&] {
          const std::string text = fileText(dir_.file("poses.csv"));
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > rows;
        },
        within);
  }
  movo::test::RunResult rtsys(std::vector<std::string> args) {
    // The demo's camera cycles take a tenth of a second each; on a loaded machine the
    // activations and deactivations take their time.
    args.insert(args.begin(), {RTSYS, "-t", "60"});
    return movo::test::runProgram(args, 150s);
  }
  std::string path(const std::string& name) { return naming_.address() + "/" + name + ".rtc"; }

  movo::test::NamingService naming_;
  movo::test::TempDir dir_{"rtsys_profile"};
  ChildProcess mapServer_, localizer_, robot_, recorder_;
};

TEST_P(ShippedSystemTest, ComesUpFromItsProfileRunsAndGoesDown) {
  const std::string file = std::string(PROJECT_ROOT) + "/systems/" + GetParam();
  ASSERT_NO_FATAL_FAILURE(startPrograms());
  const std::string rewrite = "localhost=" + naming_.address();
  const movo::test::RunResult up = rtsys({"up", file, "-r", rewrite});
  ASSERT_EQ(up.exit_status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("activated " + path("Localization0")), std::string::npos) << up.out;
  // Estimates arrive at the recorder.
  ASSERT_TRUE(recorded(10, 120s)) << fileText(dir_.file("poses.csv")) << up.out
                                  << localizer_.stderrText() << robot_.stderrText();
  // Brought up a second time, it stays as it is: one connection per connector.
  const movo::test::RunResult again = rtsys({"up", file, "-r", rewrite});
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  std::string why;
  const auto profile =
      rtsys::parseRtsProfile(fileText(file), &why, {{"localhost", naming_.address()}});
  ASSERT_TRUE(profile) << why;
  size_t expected = 0;
  for (const auto& k : profile->connectors) {
    expected += k.source.find("/Localization0.rtc:") != std::string::npos;
    expected += k.target.find("/Localization0.rtc:") != std::string::npos;
  }
  const std::string cat = rtsys({"cat", "-l", path("Localization0")}).out;
  EXPECT_NE(cat.find("Active"), std::string::npos) << cat;
  size_t connections = 0;
  for (size_t at = cat.find("  connection "); at != std::string::npos;
       at = cat.find("  connection ", at + 1))
    ++connections;
  EXPECT_EQ(connections, expected) << cat;

  const movo::test::RunResult down = rtsys({"down", file, "-r", rewrite});
  ASSERT_EQ(down.exit_status, 0) << down.out << down.err;
  for (const char* name : {"GridHost0", "Localization0", "SimRobot0", "PoseRecorder0"}) {
    const std::string text = rtsys({"cat", path(name)}).out;
    EXPECT_EQ(text.find("Active"), std::string::npos) << name << "\n" << text << down.out;
  }
  // No connection left: every port can be brought up again from scratch.
  const std::string after = rtsys({"cat", "-l", path("Localization0")}).out;
  EXPECT_EQ(after.find("connection"), std::string::npos) << after;
  for (ChildProcess* c : {&mapServer_, &localizer_, &robot_, &recorder_}) c->stop();
}

// Both port sets connected from the same robot: the activation reads the specified ports
// and says once which are used and that the others' samples are dropped.
TEST_F(ShippedSystemTest, BothPortSetsConnectedTheSpecifiedOnesAreReadAndThatIsSaidOnce) {
  const std::string file = std::string(PROJECT_ROOT) + "/systems/community_system.xml";
  ASSERT_NO_FATAL_FAILURE(startPrograms());
  const std::string loc = path("Localization0"), robot = path("SimRobot0");
  for (const char* port : {"RobotPose", "RangeData"}) {
    const auto r = rtsys({"connect", robot + ":" + port, loc + ":" + port});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  const auto up = rtsys({"up", file, "-r", "localhost=" + naming_.address()});
  ASSERT_EQ(up.exit_status, 0) << up.out << up.err;
  ASSERT_TRUE(recorded(10, 60s)) << localizer_.stderrText();
  const std::string err = localizer_.stderrText();
  for (const std::string said :
       {"\"RobotPose\" and \"odometry\" are both connected: odometry poses are read from "
        "\"RobotPose\" in this activation and samples on \"odometry\" are dropped.\n",
        "\"RangeData\" and \"range\" are both connected: scans are read from \"RangeData\" in "
        "this activation and samples on \"range\" are dropped.\n",
        "Samples on \"odometry\" dropped: this activation reads \"RobotPose\".\n",
        "Samples on \"range\" dropped: this activation reads \"RangeData\".\n"}) {
    size_t count = 0;
    for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << said << "\n" << err.substr(0, 3000);
  }
  rtsys({"down", file, "-r", "localhost=" + naming_.address()});
}

INSTANTIATE_TEST_SUITE_P(
    Systems, ShippedSystemTest, ::testing::Values("demo_system.xml", "community_system.xml"),
    [](const auto& info) {
      return std::string(info.param).substr(0, std::string(info.param).find('_'));
    });

}  // namespace
