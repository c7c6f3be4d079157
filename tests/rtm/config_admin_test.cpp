// Configuration sets: defaults, conversion, and when tool changes reach the bound
// variables.
#include "rtm/config_admin.h"

#include <gtest/gtest.h>

namespace {

coil::Properties confNode() {
  coil::Properties p;
  p.setProperty("default.Particle", "100");
  p.setProperty("default.INIT_X", "0.0");
  p.setProperty("fast.Particle", "20");
  p.setProperty("__widget__.Particle", "text");
  return p;
}

TEST(ConfigAdminTest, DefaultsAreWrittenAtBindAndTheActiveSetAtUpdate) {
  RTC::ConfigAdmin admin;
  admin.initialize(confNode(), "fast");
  int particles = -1;
  double x = -1;
  std::string path;
  ASSERT_TRUE(admin.bindParameter("Particle", particles, "100"));
  ASSERT_TRUE(admin.bindParameter("INIT_X", x, "0.0"));
  ASSERT_TRUE(admin.bindParameter("MapData", path, "data/gmap.png"));
  EXPECT_FALSE(admin.bindParameter("Particle", particles, "5"));  // bound twice
  EXPECT_EQ(particles, 100);
  EXPECT_EQ(path, "data/gmap.png");
  EXPECT_TRUE(admin.update());
  EXPECT_EQ(particles, 20);      // set "fast" is active
  EXPECT_EQ(x, 0.0);             // not in "fast": the default
  EXPECT_FALSE(admin.update());  // nothing changed since
  // The bound default shows up in the default set for tools.
  RTC::ConfigAdmin::ConfigSet def;
  ASSERT_TRUE(admin.configurationSet("default", def));
  EXPECT_EQ(def.data.getProperty("MapData"), "data/gmap.png");
}

TEST(ConfigAdminTest, ChangesWaitForActivationAndConversion) {
  RTC::ConfigAdmin admin;
  admin.initialize(confNode(), "default");
  int particles = 0;
  bool flag = false;
  std::vector<double> weights;
  admin.bindParameter("Particle", particles, "100");
  admin.bindParameter("Flag", flag, "false");
  admin.bindParameter("Weights", weights, "1,2");
  admin.update();
  EXPECT_EQ(weights, (std::vector<double>{1, 2}));

  coil::Properties change;
  change.setProperty("Particle", "300");
  change.setProperty("Flag", "true");
  change.setProperty("Weights", "0.5, 0.25 ,4");
  ASSERT_TRUE(admin.setConfigurationSetValues("default", change));
  RTC::ConfigAdmin::ConfigSet active;
  EXPECT_FALSE(admin.activeConfigurationSet(active));  // "not active" until activated
  EXPECT_FALSE(admin.update());
  EXPECT_EQ(particles, 100);
  ASSERT_TRUE(admin.activateConfigurationSet("default"));
  EXPECT_TRUE(admin.update());
  EXPECT_EQ(particles, 300);
  EXPECT_TRUE(flag);
  EXPECT_EQ(weights, (std::vector<double>{0.5, 0.25, 4}));

  // Text that does not convert keeps the old value.
  change = coil::Properties();
  change.setProperty("Particle", "many");
  admin.setConfigurationSetValues("default", change);
  admin.activateConfigurationSet("default");
  testing::internal::CaptureStderr();
  admin.update();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not convert"), std::string::npos);
  EXPECT_EQ(particles, 300);
}

// A refused value changes nothing: neither the variable nor the set, and a second
// refusal names the value the variable really holds, not the first refused text.
TEST(ConfigAdminTest, RefusedValuesLeaveVariableAndSetAsTheyWere) {
  RTC::ConfigAdmin admin;
  admin.initialize(confNode(), "default");
  int particles = 0;
  admin.bindParameter("Particle", particles, "100");
  admin.update();
  ASSERT_EQ(particles, 100);

  auto setAndUpdate = [&](const std::string& text) {
    coil::Properties change;
    change.setProperty("Particle", text);
    EXPECT_TRUE(admin.setConfigurationSetValues("default", change));
    EXPECT_TRUE(admin.activateConfigurationSet("default"));
    testing::internal::CaptureStderr();
    admin.update();
    return testing::internal::GetCapturedStderr();
  };
  auto setValue = [&] {
    RTC::ConfigAdmin::ConfigSet set;
    EXPECT_TRUE(admin.configurationSet("default", set));
    return set.data.getProperty("Particle");
  };
  struct Step {
    const char* text;
    int held;          // the variable afterwards
    const char* said;  // the whole message, empty when accepted
  };
  const Step steps[] = {
      {"abc", 100,
       "configuration parameter \"Particle\": value \"abc\" does not convert; keeping \"100\"\n"},
      {"1e12", 100,
       "configuration parameter \"Particle\": value \"1e12\" does not convert; keeping \"100\"\n"},
      {"abc", 100,
       "configuration parameter \"Particle\": value \"abc\" does not convert; keeping \"100\"\n"},
      {"250", 250, ""},
      {"99999999999", 250,
       "configuration parameter \"Particle\": value \"99999999999\" does not convert; keeping "
       "\"250\"\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    EXPECT_EQ(setAndUpdate(step.text), step.said);
    EXPECT_EQ(particles, step.held);
    EXPECT_EQ(setValue(), std::to_string(step.held));  // what tools read back
    testing::internal::CaptureStderr();
    EXPECT_FALSE(admin.update());  // said once, not at every update
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(ConfigAdminTest, SetAdministrationRules) {
  RTC::ConfigAdmin admin;
  admin.initialize(confNode(), "default");
  EXPECT_FALSE(admin.setConfigurationSetValues("", coil::Properties()));
  EXPECT_FALSE(admin.setConfigurationSetValues("unknown", coil::Properties()));
  EXPECT_FALSE(admin.activateConfigurationSet("unknown"));
  EXPECT_FALSE(admin.activateConfigurationSet("__widget__"));
  EXPECT_FALSE(admin.addConfigurationSet("fast", coil::Properties()));
  EXPECT_TRUE(admin.addConfigurationSet("mine", coil::Properties()));
  EXPECT_FALSE(admin.removeConfigurationSet("default"));
  EXPECT_FALSE(admin.removeConfigurationSet("fast"));  // not added at run time
  EXPECT_TRUE(admin.activateConfigurationSet("mine"));
  EXPECT_FALSE(admin.removeConfigurationSet("mine"));  // active
  EXPECT_TRUE(admin.activateConfigurationSet("default"));
  EXPECT_TRUE(admin.removeConfigurationSet("mine"));
  EXPECT_EQ(admin.configurationSets().size(), 3u);
}

}  // namespace
