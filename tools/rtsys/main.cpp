// rtsys: inspect, connect, activate and configure RT-Components through a naming
// service, speaking only the standard interfaces.
#include <omniORB4/CORBA.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rtsys/rts_profile.h"
#include "tools/rtsys/rtsys_client.h"

namespace {

const char* const kUsage = R"(Usage: rtsys [-t SECONDS] COMMAND [ARGUMENTS]
Inspect and drive RT-Components through their naming service.

Commands:
  ls [-l] [PATH]                      tree of a naming service (default localhost:2809)
                                      with component states; -l adds the ports
  cat [-l] PATH[:PORT]                profile, execution contexts and states, ports with
                                      properties and connections, configuration sets;
                                      -l adds connection details and all properties
  connect PATH:PORT PATH:PORT [-p KEY=VALUE]... [-n NAME] [-i ID]
                                      connect two ports (connect is called on the
                                      first); prints the connector id. Data-port
                                      defaults: dataport.interface_type=corba_cdr,
                                      dataport.dataflow_type=push,
                                      dataport.subscription_type=flush,
                                      dataport.data_type of the first port,
                                      dataport.serializer.cdr.endian=little
  disconnect PATH:PORT PATH:PORT      remove the connections between two ports
  disconnect PATH:PORT CONNECTOR_ID   remove one connection by id
  activate PATH [-e INDEX]            activate in execution context INDEX (default 0)
  deactivate PATH [-e INDEX]          deactivate
  reset PATH [-e INDEX]               reset from the error state
                                      (these three end when the component has reached
                                      its new state, waiting up to -t SECONDS for a
                                      slow transition; status 0 only when it has)
  conf PATH [list] [-s SET] [-a]      configuration sets and values (* = active set,
                                      -a shows hidden __sets__)
  conf PATH get NAME [-s SET]         one value
  conf PATH set NAME VALUE [-s SET]   change a value (in the active set unless -s)
  conf PATH act -s SET                make SET the active set
  exit PATH                           end the component
  up FILE [-r FROM=TO]...             bring up the system saved in an RT system profile
                                      (FILE, the XML the system editor writes): set
                                      its configuration sets, connect its ports,
                                      activate its components in the file's order;
                                      -r rewrites the start of every component path
                                      (e.g. -r localhost=localhost:2810)
  down FILE [-r FROM=TO]...           take it down: deactivate (last first), disconnect

Paths: [HOST[:PORT]/]ID.KIND/.../NAME.rtc, '/' separated, for example
  localhost:2809/myhost.host_cxt/Localization0.rtc
  myhost.host_cxt/Localization0.rtc:EstimatedPose  (naming service localhost:2809)

Options:
  -t SECONDS   time-out of every remote call, and how long activate, deactivate and
               reset wait for the component to reach its new state (default 10)
  -h, --help   this text
  -ORB...      omniORB options, passed to the ORB

Exit status: 0 on success; 1 on failure, with one line on stderr; 2 on a usage error.
)";

// Thrown for a wrong command line and caught in main, which turns it into exit status 2; failures
// of the command itself give 1.
struct UsageError {
  std::string message;
};

// Tells "-1.5" from an option such as "-e": strtod must consume the text to its end. For "-e" it
// converts nothing and leaves end at the '-'. A lone "-" is too short to count here, but
// parseArguments takes it as a word anyway.
bool isNumberLike(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end && *end == '\0';
}

// Command arguments: positional words and the options the command knows. Options
// with a value are listed in `with_value`, flags in `flags`; "--" ends options; a
// negative number is a word, not an option.
struct Arguments {
  std::vector<std::string> words;
  // A multimap, because -p and -r may be repeated; entries with the same key keep the order of the
  // command line. Flags are stored with an empty value, so they are asked for with has().
  std::multimap<std::string, std::string> options;

  bool has(const std::string& o) const { return options.count(o) > 0; }
  std::string value(const std::string& o, const std::string& def = "") const {
    auto it = options.find(o);
    return it == options.end() ? def : it->second;
  }
};

// Sorts the arguments in one pass. For "PATH set gain -1.5 -s fast" with "-s" in with_value, the
// words are PATH, set, gain and -1.5, and the option -s has the value fast. Throws UsageError for
// an option in neither list.
Arguments parseArguments(const std::vector<std::string>& args,
                         const std::vector<std::string>& with_value,
                         const std::vector<std::string>& flags) {
  Arguments parsed;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first "--" is dropped and makes everything after it a word, even a second "--".
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (options_done || arg.size() < 2 || arg[0] != '-' || isNumberLike(arg)) {
      parsed.words.push_back(arg);
      continue;
    }
    auto known = [&](const std::vector<std::string>& list) {
      for (const auto& o : list)
        if (o == arg) return true;
      return false;
    };
    if (known(flags)) {
      parsed.options.emplace(arg, "");
    } else if (known(with_value)) {
      if (i + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
      // The value is taken as it stands, even if it begins with '-', and the increment keeps it
      // from being read again as a word or option.
      parsed.options.emplace(arg, args[++i]);
    } else {
      throw UsageError{"unknown option " + arg};
    }
  }
  return parsed;
}

// Both limits are inclusive. Callers rely on the minimum before they index into the words.
void expectWords(const Arguments& a, size_t min, size_t max, const std::string& command) {
  if (a.words.size() < min || a.words.size() > max)
    throw UsageError{"wrong number of arguments for " + command};
}

int contextIndex(const Arguments& a) {
  const std::string text = a.value("-e", "0");
  char* end = nullptr;
  const long index = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test, since strtol would leave end at the terminator and give 0.
  // "2x" is refused at the x, and a number too large for long comes back as the largest long,
  // which the upper limit refuses.
  if (text.empty() || *end != '\0' || index < 0 || index > 100000)
    throw UsageError{"bad execution context index " + text};
  return static_cast<int>(index);
}

// Each branch parses the arguments with the options of its own command, so an option of another
// command is an error. All usage checks made here come before the call on the client, so a command
// line refused here has changed nothing in the running system. Failures leave as exceptions;
// reaching the end means success.
int runCommand(rtsys::Client& client, const std::string& command,
               const std::vector<std::string>& args) {
  using rtsys::Client;
  if (command == "ls") {
    Arguments a = parseArguments(args, {}, {"-l"});
    expectWords(a, 0, 1, command);
    client.ls(a.words.empty() ? "" : a.words[0], a.has("-l"));
  } else if (command == "cat") {
    Arguments a = parseArguments(args, {}, {"-l"});
    expectWords(a, 1, 1, command);
    client.cat(a.words[0], a.has("-l"));
  } else if (command == "connect") {
    Arguments a = parseArguments(args, {"-p", "-n", "-i"}, {});
    expectWords(a, 2, 2, command);
    rtsys::ConnectOptions options;
    for (auto [it, end] = a.options.equal_range("-p"); it != end; ++it) {
      // Splits at the first '=', so "a=b=c" is key a with value "b=c", and "a=" gives an empty
      // value. An empty key is refused.
      const size_t eq = it->second.find('=');
      if (eq == std::string::npos || eq == 0)
        throw UsageError{"-p needs KEY=VALUE, got " + it->second};
      options.properties.emplace_back(it->second.substr(0, eq), it->second.substr(eq + 1));
    }
    options.name = a.value("-n");
    options.connector_id = a.value("-i");
    client.connect(a.words[0], a.words[1], options);
  } else if (command == "disconnect") {
    Arguments a = parseArguments(args, {}, {});
    expectWords(a, 2, 2, command);
    client.disconnect(a.words[0], a.words[1]);
  } else if (command == "activate" || command == "deactivate" || command == "reset") {
    Arguments a = parseArguments(args, {"-e"}, {});
    expectWords(a, 1, 1, command);
    const auto change = command == "activate"     ? Client::StateChange::kActivate
                        : command == "deactivate" ? Client::StateChange::kDeactivate
                                                  : Client::StateChange::kReset;
    client.changeState(a.words[0], change, contextIndex(a));
  } else if (command == "conf") {
    Arguments a = parseArguments(args, {"-s"}, {"-a"});
    expectWords(a, 1, 4, command);
    // Drops the path and passes on the rest, such as set, gain, -1.5. The minimum of one word
    // makes begin() + 1 valid, and the maximum of four is the path plus "set NAME VALUE".
    std::vector<std::string> words(a.words.begin() + 1, a.words.end());
    client.conf(a.words[0], words, a.value("-s"), a.has("-a"));
  } else if (command == "exit") {
    Arguments a = parseArguments(args, {}, {});
    expectWords(a, 1, 1, command);
    client.exitComponent(a.words[0]);
  } else if (command == "up" || command == "down") {
    Arguments a = parseArguments(args, {"-r"}, {});
    expectWords(a, 1, 1, command);
    std::vector<std::pair<std::string, std::string>> rewrites;
    // The rewrites keep the order of the command line, which matters because the first matching
    // prefix is the one applied.
    for (auto [it, end] = a.options.equal_range("-r"); it != end; ++it) {
      const size_t eq = it->second.find('=');
      if (eq == std::string::npos || eq == 0)
        throw UsageError{"-r needs FROM=TO, got " + it->second};
      rewrites.emplace_back(it->second.substr(0, eq), it->second.substr(eq + 1));
    }
    std::ifstream file(a.words[0]);
    if (!file) throw rtsys::RtsysError("cannot read " + a.words[0]);
    std::ostringstream text;
    text << file.rdbuf();
    std::string why;
    // The whole profile is parsed before the client is used, so a file that cannot be understood
    // leaves the system as it was.
    const auto profile = rtsys::parseRtsProfile(text.str(), &why, rewrites);
    if (!profile) throw rtsys::RtsysError(a.words[0] + ": " + why);
    if (command == "up") {
      rtsys::bringUp(client, *profile, std::cout);
    } else {
      rtsys::takeDown(client, *profile, std::cout);
    }
  } else {
    throw UsageError{"unknown command \"" + command + "\""};
  }
  return 0;
}

}  // namespace

// Separates the options for the ORB and for rtsys itself from the command, starts the ORB, runs
// the command, and maps what it throws to one line on stderr and an exit status. The ORB is
// destroyed on every path that got past its initialisation and on which the exception was one of
// those caught below.
int main(int argc, char** argv) {
  // Split our own options from the ORB's (-ORBxxx value) and the command.
  std::vector<std::string> orb_options;
  std::vector<std::string> rest;
  double timeout_s = 10.0;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // ORB options are recognised anywhere on the line, also after the command, and each takes the
    // following argument as its value.
    if (arg.rfind("-ORB", 0) == 0) {
      orb_options.push_back(arg);
      if (i + 1 < argc) orb_options.push_back(argv[++i]);
      continue;
    }
    // -h and -t belong to rtsys only before the command. Once rest has a word, they go to the
    // command with the other arguments, so in "rtsys ls -h" it is parseArguments that judges -h.
    if (rest.empty() && (arg == "-h" || arg == "--help")) {
      help = true;
    } else if (rest.empty() && arg == "-t") {
      char* end = nullptr;
      timeout_s = i + 1 < argc ? std::strtod(argv[i + 1], &end) : 0.0;
      // The missing value has to be tested first, because end is still null then. The negated
      // comparison also refuses NaN, and an empty value, which strtod reads as 0.
      if (i + 1 >= argc || *end != '\0' || !(timeout_s > 0.0) || timeout_s > 3600.0) {
        std::cerr << "rtsys: -t needs a time-out in seconds (0 < t <= 3600)\n";
        return 2;
      }
      ++i;
    } else {
      rest.push_back(arg);
    }
  }
  if (help || (!rest.empty() && (rest[0] == "help"))) {
    std::cout << kUsage;
    return 0;
  }
  // Must come before rest[0] is taken as the command below.
  if (rest.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  // The time-outs are passed in whole milliseconds, and connecting is capped at 3 s so that a dead
  // host is noticed early: the default of 10 s gives 10000 for calls and 3000 for connecting,
  // while -t 2 gives 2000 for both.
  const std::string call_timeout_ms = std::to_string(static_cast<long>(timeout_s * 1000.0));
  const std::string connect_timeout_ms =
      std::to_string(static_cast<long>(std::min(timeout_s, 3.0) * 1000.0));
  std::vector<std::string> orb_args = {
      "rtsys", "-ORBclientCallTimeOutPeriod", call_timeout_ms, "-ORBclientConnectTimeOutPeriod",
      connect_timeout_ms,
      // Large messages (whole maps in profiles or properties) must not be refused.
      "-ORBgiopMaxMsgSize", "268435456",
      // Our own one-line messages say what went wrong; no ORB chatter on stderr.
      "-ORBtraceLevel", "0"};
  orb_args.insert(orb_args.end(), orb_options.begin(), orb_options.end());
  // ORB_init wants writable C strings. These pointers refer to the strings inside orb_args, so
  // that vector must not change from here on. The closing null pointer is not counted in orb_argc.
  std::vector<char*> orb_argv;
  for (auto& a : orb_args) orb_argv.push_back(a.data());
  orb_argv.push_back(nullptr);
  int orb_argc = static_cast<int>(orb_args.size());

  const std::string command = rest[0];
  const std::vector<std::string> command_args(rest.begin() + 1, rest.end());
  int status = 1;
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(orb_argc, orb_argv.data());
  } catch (const CORBA::Exception& e) {
    std::cerr << "rtsys: cannot initialise the ORB: " << rtsys::describeException(e) << "\n";
    return 1;
  }
  try {
    // The client lives inside the try block, so it is destroyed before the ORB it uses, also when
    // the command throws.
    rtsys::Client client(orb, std::cout, timeout_s, std::cerr);
    status = runCommand(client, command, command_args);
  } catch (const UsageError& e) {
    std::cerr << "rtsys " << command << ": " << e.message << " (rtsys -h for help)\n";
    status = 2;
  } catch (const rtsys::RtsysError& e) {
    // Pushes out what the command has already printed, so that the error line follows it when both
    // streams go to the same place.
    std::cout.flush();
    std::cerr << "rtsys " << command << ": " << e.what() << "\n";
    status = 1;
  } catch (const CORBA::Exception& e) {
    std::cout.flush();
    std::cerr << "rtsys " << command << ": " << rtsys::describeException(e) << "\n";
    status = 1;
  } catch (const std::exception& e) {
    std::cerr << "rtsys " << command << ": " << e.what() << "\n";
    status = 1;
  }
  // An error while shutting down is ignored, so the exit status stays that of the command.
  try {
    orb->destroy();
  } catch (const CORBA::Exception&) {
  }
  return status;
}
