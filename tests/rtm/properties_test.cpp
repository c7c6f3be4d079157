// Properties, manager settings (defaults, file, options, ORB arguments) and naming
// formats.
#include "rtm/properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rtm/manager_config.h"
#include "rtm/naming_manager.h"

namespace {

// The sample text mixes the three separators (colon, equals sign and blank), both comment signs, a
// continued line and blanks around key and value.
TEST(PropertiesTest, ReadsTheConfigurationFileSyntax) {
  std::istringstream in(
      "# comment\n"
      "! also a comment\n"
      "corba.nameservers: localhost:2809\n"
      "naming.formats = %h.host_cxt/%n.rtc\n"
      "exec_cxt.periodic.rate 20\n"
      "corba.args: -ORBgiopMaxMsgSize \\\n"
      "   1000\n"
      "  conf.default.MapData :  data/gmap.png  \n"
      "empty.key:\n");
  coil::Properties p;
  ASSERT_TRUE(p.load(in));
  EXPECT_EQ(p.getProperty("corba.nameservers"), "localhost:2809");
  EXPECT_EQ(p.getProperty("naming.formats"), "%h.host_cxt/%n.rtc");
  EXPECT_EQ(p.getProperty("exec_cxt.periodic.rate"), "20");
  // The backslash joins the two lines and the blanks that begin the second are dropped. The one
  // blank before the backslash remains and separates the words.
  EXPECT_EQ(p.getProperty("corba.args"), "-ORBgiopMaxMsgSize 1000");
  EXPECT_EQ(p.getProperty("conf.default.MapData"), "data/gmap.png");
  // A key without a value still exists, which getProperty alone could not tell from a missing key.
  EXPECT_TRUE(p.hasKey("empty.key"));
  EXPECT_EQ(p.getProperty("missing", "fallback"), "fallback");
}

TEST(PropertiesTest, NodesAndSpecTables) {
  // Names and values alternate, so the eight strings before the last make four properties.
  const char* const entries[] = {"type_name",
                                 "GridHost",
                                 "conf.default.MapData",
                                 "map.png",
                                 "conf.default.InputMapScale",
                                 "0.1",
                                 "conf.__widget__.MapData",
                                 "text",
                                 ""};
  coil::Properties p(entries);
  // Names come back in the order of the table, not sorted.
  EXPECT_EQ(p.propertyNames(),
            (std::vector<std::string>{"type_name", "conf.default.MapData",
                                      "conf.default.InputMapScale", "conf.__widget__.MapData"}));
  coil::Properties conf = p.getNode("conf");
  // "default" leads to two properties but is listed once, at the place where it first appears.
  EXPECT_EQ(conf.childNames(), (std::vector<std::string>{"default", "__widget__"}));
  EXPECT_EQ(conf.getNode("default").getProperty("InputMapScale"), "0.1");
  coil::Properties other;
  other.setProperty("type_name", "Other");
  other.setProperty("new", "1");
  // Merging overwrites a value that both sides have and adds what only the other side has.
  p.merge(other);
  EXPECT_EQ(p.getProperty("type_name"), "Other");
  EXPECT_EQ(p.getProperty("new"), "1");
}

// argv needs char* while literals are const. The cast is valid only as long as the parser does not
// write to the strings.
char* arg(const char* s) { return const_cast<char*>(s); }

// Each source supplies a setting that shows its rank: options beat the file, and the file beats
// the defaults.
TEST(ManagerConfigTest, DefaultsThenFileThenOptions) {
  const std::string file = ::testing::TempDir() + "/rtm_manager_config_test.conf";
  {
    std::ofstream out(file);
    out << "corba.nameservers: filehost:3000\nexec_cxt.periodic.rate: 50\nnaming.formats: "
           "a/%n.rtc\n";
  }
  char* argv[] = {arg("prog"),
                  arg("-f"),
                  arg(file.c_str()),
                  arg("-o"),
                  arg("exec_cxt.periodic.rate:20"),
                  arg("-o"),
                  arg("corba.args:-ORBtraceLevel 1"),
                  arg("-p"),
                  arg("2810"),
                  nullptr};
  // The count of 9 leaves out the closing nullptr, as argc does.
  auto options = rtm::ManagerConfig::parseArguments(9, argv);
  // Bad arguments are collected in errors, so this has to be empty before the options are used.
  EXPECT_TRUE(options.errors.empty());
  coil::Properties config;
  std::string error;
  ASSERT_TRUE(rtm::ManagerConfig::build(options, config, error)) << error;
  EXPECT_EQ(config.getProperty("corba.nameservers"), "filehost:3000");
  // The file says 50 and the -o option says 20, so the option wins.
  EXPECT_EQ(config.getProperty("exec_cxt.periodic.rate"), "20");
  EXPECT_EQ(config.getProperty("naming.formats"), "a/%n.rtc");
  // -p keeps the loopback default interface.
  EXPECT_EQ(config.getProperty("corba.endpoints"), "127.0.0.1:2810");
  // Neither the file nor an option sets this key, so the built-in default shows through.
  EXPECT_EQ(config.getProperty("naming.update.interval"), "10.0");
}

TEST(ManagerConfigTest, MissingFileEndsUnlessIgnored) {
  char* argv[] = {arg("prog"), arg("-f"), arg("/nonexistent/rtc.conf"), nullptr};
  auto options = rtm::ManagerConfig::parseArguments(3, argv);
  coil::Properties config;
  std::string error;
  EXPECT_FALSE(rtm::ManagerConfig::build(options, config, error));
  EXPECT_NE(error.find("/nonexistent/rtc.conf"), std::string::npos);
  // Only this flag differs between the two build calls, so it alone turns the failure into
  // success.
  options.ignore_missing_file = true;
  EXPECT_TRUE(rtm::ManagerConfig::build(options, config, error));
}

TEST(ManagerConfigTest, SearchPathStartsWithTheEnvironment) {
  ::setenv("RTC_MANAGER_CONFIG", "/tmp/from_env.conf", 1);
  // The path is copied while the variable is set. The variable is removed right after, so that
  // later tests in this process do not see it.
  auto path = rtm::ManagerConfig::searchPath();
  ::unsetenv("RTC_MANAGER_CONFIG");
  // Fatal on purpose: the element accesses below need a path that is long enough.
  ASSERT_GE(path.size(), 6u);
  EXPECT_EQ(path[0], "/tmp/from_env.conf");
  EXPECT_EQ(path[1], "./rtc.conf");
  EXPECT_EQ(path.back(), "/usr/local/etc/rtc/rtc.conf");
}

// Puts a blank before each element but the first, so {"a", "b"} becomes "a b" and an option can be
// searched for together with its value.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(ManagerConfigTest, OrbArgumentsRaiseLimitsAndLetCorbaArgsWin) {
  coil::Properties config = rtm::ManagerConfig::defaults();
  std::string args = joined(rtm::ManagerConfig::orbArguments(config));
  EXPECT_NE(args.find("-ORBendPoint giop:tcp:127.0.0.1:"), std::string::npos) << args;
  // 67108864 is 64 * 1024 * 1024, a message limit of 64 MiB.
  EXPECT_NE(args.find("-ORBgiopMaxMsgSize 67108864"), std::string::npos) << args;
  // omniORB takes this period in milliseconds, so the limit for a call is 30 s.
  EXPECT_NE(args.find("-ORBclientCallTimeOutPeriod 30000"), std::string::npos) << args;
  EXPECT_EQ(args.find("all(addr)"), std::string::npos);

  config.setProperty("corba.endpoints", "all");
  config.setProperty("corba.args", "-ORBgiopMaxMsgSize 1000");
  args = joined(rtm::ManagerConfig::orbArguments(config));
  // "all" becomes an endpoint with neither host nor port, so the ORB listens on all interfaces,
  // and the publish option puts each address into the references.
  EXPECT_NE(args.find("-ORBendPoint giop:tcp:: -ORBendPointPublish all(addr)"), std::string::npos)
      << args;
  // corba.args come last, so the ORB takes their value.
  EXPECT_GT(args.rfind("-ORBgiopMaxMsgSize 1000"), args.find("-ORBgiopMaxMsgSize 67108864"));

  // The list is split at commas, blanks are trimmed, and each entry gets its own option. ":2811"
  // has no host, hence the two colons in giop:tcp::2811.
  config.setProperty("corba.endpoints", "192.168.0.5:2810, :2811");
  args = joined(rtm::ManagerConfig::orbArguments(config));
  EXPECT_NE(args.find("giop:tcp:192.168.0.5:2810 -ORBendPoint giop:tcp::2811"), std::string::npos)
      << args;
}

TEST(NamingFormatTest, ExpandsSpecifiers) {
  coil::Properties comp;
  comp.setProperty("instance_name", "Localization0");
  comp.setProperty("type_name", "Localization");
  comp.setProperty("implementation_id", "Localization");
  comp.setProperty("category", "Category");
  coil::Properties mgr;
  mgr.setProperty("os.hostname", "robot");
  mgr.setProperty("manager.name", "manager");
  ::setenv("RTM_NAMING_TEST_VAR", "site", 1);
  EXPECT_EQ(rtm::NamingManager::formatName("%h.host_cxt/%n.rtc", comp, mgr),
            "robot.host_cxt/Localization0.rtc");
  // %N is what remains of the instance name after the type name: Localization0 without
  // Localization leaves 0. %% gives a single percent sign, and ${...} is replaced from the
  // environment.
  EXPECT_EQ(rtm::NamingManager::formatName("%c/%t/%N%%/${RTM_NAMING_TEST_VAR}", comp, mgr),
            "Category/Localization/0%/site");
  // A slash separates name components, and a dot separates the id from the kind within each.
  CosNaming::Name n = rtm::NamingManager::toName("robot.host_cxt/Localization0.rtc");
  ASSERT_EQ(n.length(), 2u);
  EXPECT_STREQ(n[0].id, "robot");
  EXPECT_STREQ(n[0].kind, "host_cxt");
  EXPECT_STREQ(n[1].id, "Localization0");
  EXPECT_STREQ(n[1].kind, "rtc");
}

}  // namespace
