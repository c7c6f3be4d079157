// Process-wide manager: reads the program's options and configuration file, brings
// up the ORB, creates components from registered factories, registers them with the
// naming services and shuts everything down on request, on SIGINT/SIGTERM, or when
// the last component exits.
#ifndef RTM_MANAGER_H
#define RTM_MANAGER_H

#include <omniORB4/CORBA.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtm/properties.h"

namespace rtm {
class NamingManager;
}

namespace RTC {

class RTObject_impl;
class Manager;
using RtcNewFunc = RTObject_impl* (*)(Manager*);
using RtcDeleteFunc = void (*)(RTObject_impl*);
using ModuleInitProc = void (*)(Manager*);

template <class T>
RTObject_impl* Create(Manager* manager) {
  return new T(manager);
}
template <class T>
void Delete(RTObject_impl* rtc) {
  delete rtc;
}

class Manager {
 public:
  // Parses -f file, -o key:value, -p port, -i (and -d, -a, accepted for
  // compatibility) and reads the configuration file. A -f file that cannot be read
  // ends the program unless -i is given. Later calls return the same manager.
  static Manager* init(int argc, char** argv);
  static Manager& instance();

  void setModuleInitProc(ModuleInitProc proc);
  // Starts the ORB and the POA, reports where it listens, runs the module-init proc.
  bool activateManager();
  // Blocks until shutdown unless no_block; with no_block the shutdown work runs on
  // a thread of the manager.
  void runManager(bool no_block = false);
  bool registerFactory(coil::Properties& profile, RtcNewFunc new_func, RtcDeleteFunc delete_func);
  // type_name, optionally followed by "?key=value&key=value" (e.g. instance_name=x).
  // nullptr on failure, said on the message stream.
  RTObject_impl* createComponent(const char* type_name);
  // Where the manager says what it refuses or fails at (the error stream unless given
  // another; not owned). Messages of init() before this call go to the error stream.
  void setMessageStream(std::ostream& stream) { messages_ = &stream; }
  // Finalizes every component, unbinds the names and ends the ORB. Also triggered
  // by SIGINT/SIGTERM. Safe to call more than once.
  void shutdown();
  // Asks for shutdown without waiting (safe from ORB threads and signal context
  // helpers); runManager returns once it is done.
  void requestShutdown();
  bool isShutdownRequested() const;

  CORBA::ORB_ptr getORB();
  PortableServer::POA_ptr getPOA();
  coil::Properties& getConfig();
  std::vector<RTObject_impl*> getComponents();
  RTObject_impl* getComponent(const std::string& instance_name);

  // A component asked to exit (RTObject::exit): it is finalized and deleted on the
  // manager's thread; with no component left the manager shuts down
  // (manager.shutdown_on_nortcs).
  void scheduleExit(RTObject_impl* rtc);
  // Text endpoints the ORB listens on, e.g. "giop:tcp:127.0.0.1:40123".
  std::vector<std::string> listeningEndpoints() const { return endpoints_; }

  ~Manager();

 private:
  Manager();
  bool parseArguments(int argc, char** argv);
  std::vector<std::string> orbArguments() const;
  void runLoop();
  void doShutdown();
  void finalizeComponent(RTObject_impl* rtc);
  void findEndpoints();
  std::string nextInstanceName(const std::string& type_name);

  struct Factory {
    coil::Properties profile;
    RtcNewFunc new_func;
    RtcDeleteFunc delete_func;
  };
  struct Component {
    RTObject_impl* rtc;
    RtcDeleteFunc delete_func;
    std::string type_name;
    std::string instance_name;
  };

  coil::Properties config_;
  ModuleInitProc module_init_ = nullptr;
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  std::unique_ptr<rtm::NamingManager> naming_;
  std::vector<std::string> endpoints_;
  std::ostream* messages_ = &std::cerr;  // not owned

  std::recursive_mutex mutex_;
  std::vector<Factory> factories_;
  std::vector<Component> components_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<RTObject_impl*> exit_queue_;
  bool shutdown_requested_ = false;
  bool shut_down_ = false;
  bool activated_ = false;
  bool running_ = false;
  std::thread loop_thread_;
  std::thread signal_thread_;
  bool signal_thread_stop_ = false;
};

}  // namespace RTC

#endif  // RTM_MANAGER_H
