/*
 * Turns the command line and at most one configuration file into a single property set, and that
 * set into ORB start-up arguments. parseArguments only sorts argv into an Options value, build
 * layers the settings so that a later layer overwrites an earlier one, and orbArguments reads the
 * finished set. These functions share no state, so data passes between them only through arguments
 * and results. build looks at neither orb_args nor errors; both are left to the caller.
 */
#include "rtm/manager_config.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rtm/string_util.h"

namespace rtm {

// Values are stored as text, numbers included. When uname fails, the os.* keys are simply not set.
coil::Properties ManagerConfig::defaults() {
  coil::Properties p;
  p.setProperty("config.version", "1.2.0");
  p.setProperty("corba.id", "omniORB");
  p.setProperty("corba.nameservers", "localhost:2809");
  // Loopback only unless the user opens it (e.g. corba.endpoints: all).
  p.setProperty("corba.endpoints", "127.0.0.1");
  p.setProperty("corba.args", "");
  p.setProperty("corba.giop_max_msg_size", std::to_string(kDefaultGiopMaxMsgSize));
  p.setProperty("corba.client_call_timeout_ms", std::to_string(kDefaultClientCallTimeoutMs));
  p.setProperty("naming.enable", "YES");
  p.setProperty("naming.type", "corba");
  p.setProperty("naming.formats", "%h.host_cxt/%n.rtc");
  p.setProperty("naming.update.enable", "YES");
  p.setProperty("naming.update.interval", "10.0");
  p.setProperty("exec_cxt.periodic.type", "PeriodicExecutionContext");
  p.setProperty("exec_cxt.periodic.rate", "1000");
  p.setProperty("exec_cxt.sync_transition", "YES");
  p.setProperty("exec_cxt.transition_timeout", "0.5");
  p.setProperty("manager.name", "manager");
  p.setProperty("manager.instance_name", "manager");
  p.setProperty("manager.is_master", "NO");
  p.setProperty("manager.corba_servant", "YES");
  p.setProperty("manager.shutdown_on_nortcs", "YES");
  p.setProperty("manager.components.naming_policy", "process_unique");
  p.setProperty("manager.pid", std::to_string(::getpid()));
  struct utsname u;
  if (::uname(&u) == 0) {
    p.setProperty("os.name", u.sysname);
    p.setProperty("os.release", u.release);
    p.setProperty("os.version", u.version);
    p.setProperty("os.arch", u.machine);
    p.setProperty("os.hostname", u.nodename);
  }
  return p;
}

// Collects problems in errors instead of stopping, so one run can report several. An argument that
// does not start with '-' is skipped silently, and for a repeated -f or -p the last one counts.
ManagerConfig::Options ManagerConfig::parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    // Captures i by reference: for "-f my.conf" it steps over the value so that the loop does not
    // read it again, while "-fmy.conf" consumes nothing extra.
    auto value = [&](const char* opt) -> std::string {
      if (a.size() > 2) return a.substr(2);  // "-ffile"
      if (i + 1 < argc) return argv[++i];
      o.errors.push_back(std::string("option ") + opt + " needs a value");
      return std::string();
    };
    if (a.compare(0, 4, "-ORB") == 0) {
      o.orb_args.push_back(a);
      // The next argument counts as the value only if it does not start with '-', so an -ORB
      // option without a value does not swallow the option after it.
      if (i + 1 < argc && argv[i + 1][0] != '-') o.orb_args.push_back(argv[++i]);
    } else if (a.compare(0, 2, "-f") == 0) {
      o.config_file = value("-f");
    } else if (a.compare(0, 2, "-o") == 0) {
      std::string kv = value("-o");
      if (!kv.empty()) o.overrides.push_back(kv);
    } else if (a.compare(0, 2, "-p") == 0) {
      o.port = value("-p");
    } else if (a == "-i") {
      o.ignore_missing_file = true;
    } else if (a == "-d") {
      // Stored as an ordinary override, so order decides: "-d -o manager.is_master:NO" ends with
      // NO.
      o.overrides.push_back("manager.is_master:YES");
    } else if (a == "-a") {
      o.overrides.push_back("manager.corba_servant:NO");
    } else if (!a.empty() && a[0] == '-') {
      o.errors.push_back("unknown option " + a);
    }
  }
  return o;
}

// Only lists candidates; whether a file exists is found out when build opens it. A path from the
// environment goes first and does not replace the fixed ones.
std::vector<std::string> ManagerConfig::searchPath() {
  std::vector<std::string> files;
  if (const char* env = std::getenv("RTC_MANAGER_CONFIG")) {
    if (env[0] != '\0') files.push_back(env);
  }
  for (const char* f : {"./rtc.conf", "/etc/rtc.conf", "/etc/rtc/rtc.conf",
                        "/usr/local/etc/rtc.conf", "/usr/local/etc/rtc/rtc.conf"}) {
    files.push_back(f);
  }
  return files;
}

bool ManagerConfig::build(const Options& options, coil::Properties& config, std::string& error,
                          std::string* file_used) {
  // Whatever the caller had in config is discarded here. If the function then fails, config holds
  // the bare defaults.
  config = defaults();
  if (!options.config_file.empty()) {
    std::ifstream in(options.config_file);
    if (!in) {
      // With -i a missing file leaves the defaults in place; the search path is not tried instead,
      // and file_used is not written.
      if (!options.ignore_missing_file) {
        error = "configuration file \"" + options.config_file + "\" cannot be read";
        return false;
      }
    } else {
      config.load(in);
      if (file_used) *file_used = options.config_file;
    }
  } else {
    // The first file that opens is the only one loaded, as the files are not merged. Finding none
    // is not an error.
    for (const std::string& f : searchPath()) {
      std::ifstream in(f);
      if (!in) continue;
      config.load(in);
      if (file_used) *file_used = f;
      break;
    }
  }
  for (const std::string& kv : options.overrides) {
    std::size_t colon = kv.find(':');
    if (colon == std::string::npos) {
      config.setProperty(trim(kv), "");
    } else {
      config.setProperty(trim(kv.substr(0, colon)), trim(kv.substr(colon + 1)));
    }
  }
  if (!options.port.empty()) {
    // Same interface as configured (loopback by default), given port.
    std::vector<std::string> eps = splitList(config.getProperty("corba.endpoints"));
    std::string host = eps.empty() ? std::string() : eps[0].substr(0, eps[0].find(':'));
    if (toLower(host) == "all") host.clear();
    config.setProperty("corba.endpoints", host + ":" + options.port);
  }
  return true;
}

std::vector<std::string> ManagerConfig::orbArguments(const coil::Properties& config) {
  std::vector<std::string> args;
  std::vector<std::string> endpoints = splitList(config.getProperty("corba.endpoints"));
  // Both spellings of the key are read, and their entries add up.
  for (const std::string& e : splitList(config.getProperty("corba.endpoint")))
    endpoints.push_back(e);
  bool publish_all = false;
  for (const std::string& e : endpoints) {
    if (e.empty()) continue;
    args.push_back("-ORBendPoint");
    if (toLower(e) == "all") {
      args.push_back("giop:tcp::");
      publish_all = true;
    } else if (e.find(':') == std::string::npos) {
      args.push_back("giop:tcp:" + e + ":");
    } else {
      args.push_back("giop:tcp:" + e);
    }
  }
  if (publish_all) {
    args.push_back("-ORBendPointPublish");
    args.push_back("all(addr)");
  }
  args.push_back("-ORBgiopMaxMsgSize");
  args.push_back(
      config.getProperty("corba.giop_max_msg_size", std::to_string(kDefaultGiopMaxMsgSize)));
  args.push_back("-ORBclientCallTimeOutPeriod");
  args.push_back(config.getProperty("corba.client_call_timeout_ms",
                                    std::to_string(kDefaultClientCallTimeoutMs)));
  // Splits at white space with no quoting, so a single argument cannot contain a blank.
  std::istringstream extra(config.getProperty("corba.args"));
  std::string token;
  while (extra >> token) args.push_back(token);
  return args;
}

}  // namespace rtm
