// Manager settings: built-in defaults, then the configuration file, then the
// command-line options. Kept apart from the manager so it can be checked alone.
#ifndef RTM_MANAGER_CONFIG_H
#define RTM_MANAGER_CONFIG_H

#include <string>
#include <vector>

#include "rtm/properties.h"

namespace rtm {

// Largest GIOP message accepted and sent by default (bytes): a whole 2500 x 2500
// float map is 25 MB, so 64 MiB leaves room for it and its envelope.
constexpr unsigned long kDefaultGiopMaxMsgSize = 64UL * 1024 * 1024;
// Default time-out of every outgoing call (ms), so a peer that never answers
// cannot hang a component.
constexpr unsigned long kDefaultClientCallTimeoutMs = 30000;

class ManagerConfig {
 public:
  // Result of reading the command line.
  struct Options {
    std::string config_file;             // -f
    bool ignore_missing_file = false;    // -i
    std::vector<std::string> overrides;  // -o key:value, in order
    std::string port;                    // -p
    std::vector<std::string> orb_args;   // -ORBxxx value pairs passed through
    std::vector<std::string> errors;     // unusable arguments
  };

  static coil::Properties defaults();
  static Options parseArguments(int argc, char** argv);
  // Candidate configuration files in search order when no -f is given.
  static std::vector<std::string> searchPath();
  // Builds the whole configuration. false (with a message in error) when the -f
  // file cannot be read and -i was not given.
  static bool build(const Options& options, coil::Properties& config, std::string& error,
                    std::string* file_used = nullptr);
  // ORB_init arguments derived from the configuration: endpoints, message-size
  // limit, call time-out, then corba.args (which therefore win).
  static std::vector<std::string> orbArguments(const coil::Properties& config);
};

}  // namespace rtm

#endif  // RTM_MANAGER_CONFIG_H
