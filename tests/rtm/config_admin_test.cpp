// Configuration sets: defaults, conversion, and when tool changes reach the bound
// variables.
#include "rtm/config_admin.h"

#include <gtest/gtest.h>

#include "tests/support/message_log.h"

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
  movo::test::MessageLog messages;
  RTC::ConfigAdmin admin(messages.stream());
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

  // Text that does not convert is refused when it is set; the set keeps its value.
  change = coil::Properties();
  change.setProperty("Particle", "many");
  std::string refused;
  messages.take();
  EXPECT_FALSE(admin.setConfigurationSetValues("default", change, &refused));
  EXPECT_NE(messages.take().find("must be a whole number"), std::string::npos);
  EXPECT_NE(refused.find("value \"many\" refused"), std::string::npos) << refused;
  admin.activateConfigurationSet("default");
  admin.update();
  EXPECT_EQ(particles, 300);
}

// A value is checked when it is set (type and the parameter's own check): a refused
// one changes nothing, neither the set nor the variable, so the value accepted before
// it is what the next update applies; the call says why. Values that reach a set
// without that check (a configuration file) are refused at the update, said once.
TEST(ConfigAdminTest, RefusedValuesLeaveVariableAndSetAsTheyWere) {
  movo::test::MessageLog messages;
  RTC::ConfigAdmin admin(messages.stream());
  coil::Properties conf = confNode();
  conf.setProperty("default.Level", "7");  // from a file, beyond its check
  admin.initialize(conf, "default");
  int particles = 0, level = 0;
  admin.bindParameter("Particle", particles, "100");
  admin.bindParameter("Level", level, "1");
  ASSERT_TRUE(admin.setParameterCheck("Particle", [](const std::string& text) {
    return text.size() > 6 ? std::string("must be from 1 to 100000") : std::string();
  }));
  ASSERT_TRUE(admin.setParameterCheck(
      "Level", [](const std::string& text) { return text == "7" ? "must be below 7" : ""; }));
  EXPECT_FALSE(admin.setParameterCheck("Unbound", nullptr));
  messages.take();
  admin.update();
  EXPECT_EQ(messages.take(),
            "configuration parameter \"Level\": value \"7\" refused (it must be below 7); "
            "keeping \"1\"\n");
  ASSERT_EQ(particles, 100);
  EXPECT_EQ(level, 1);

  auto setValue = [&] {
    RTC::ConfigAdmin::ConfigSet set;
    EXPECT_TRUE(admin.configurationSet("default", set));
    return set.data.getProperty("Particle");
  };
  struct Step {
    const char* text;
    int held;          // the variable after the next update
    const char* said;  // the refusal, empty when accepted
  };
  const Step steps[] = {
      {"20", 20, ""},
      {"abc", 20,
       "configuration parameter \"Particle\": value \"abc\" refused (it must be a whole "
       "number); it keeps \"20\""},
      {"1e12", 20, "value \"1e12\" refused (it must be a whole number); it keeps \"20\""},
      {"1000000", 20, "value \"1000000\" refused (it must be from 1 to 100000); it keeps \"20\""},
      {"99999999999", 20, "value \"99999999999\" refused (it must be a whole number)"},
      {"250", 250, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    coil::Properties change;
    change.setProperty("Particle", step.text);
    change.setProperty("Level", "1");  // unchanged values of the whole set pass
    std::string refused;
    messages.take();
    EXPECT_EQ(admin.setConfigurationSetValues("default", change, &refused), *step.said == '\0');
    const std::string err = messages.take();
    EXPECT_NE(refused.find(step.said), std::string::npos) << refused;
    EXPECT_EQ(err.empty(), *step.said == '\0') << err;
    EXPECT_TRUE(admin.activateConfigurationSet("default"));
    admin.update();
    EXPECT_EQ(particles, step.held);
    EXPECT_EQ(setValue(), std::to_string(step.held));  // what tools read back
  }
  // A new set with a refused value is not added.
  coil::Properties bad;
  bad.setProperty("Particle", "abc");
  EXPECT_FALSE(admin.addConfigurationSet("mine", bad));
  EXPECT_FALSE(admin.haveConfigurationSet("mine"));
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
