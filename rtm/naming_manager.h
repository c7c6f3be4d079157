// Registration of components in the naming services: every name is bound with
// rebind (creating the naming contexts on the way) on every server, re-bound
// periodically so that a restarted naming service gets the names back, and unbound
// at the end. Without any reachable server the object reference is written to
// "<instance>.ior" in the working directory and to the error stream, once.
#ifndef RTM_NAMING_MANAGER_H
#define RTM_NAMING_MANAGER_H

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtm/properties.h"

namespace rtm {

class NamingManager {
 public:
  // servers: "host" or "host:port" entries; interval_s: re-bind period (<= 0: none).
  NamingManager(CORBA::ORB_ptr orb, const std::vector<std::string>& servers, double interval_s);
  ~NamingManager();

  // Binds obj under name ("a.host_cxt/b.rtc") on every server.
  void bindObject(const std::string& name, CORBA::Object_ptr obj, const std::string& instance_name);
  // Unbinds every name registered for obj's instance.
  void unbindInstance(const std::string& instance_name);
  void unbindAll();
  void stop();

  // Expands a naming format: %n instance, %t/%m type, %v version, %V vendor,
  // %c category, %i implementation id, %N instance number, %h host, %M manager
  // name, %p process id, %% percent, ${VAR}/$(VAR) environment.
  static std::string formatName(const std::string& format, const coil::Properties& component,
                                const coil::Properties& manager);
  // "a.host_cxt/b.rtc" -> [{a, host_cxt}, {b, rtc}].
  static CosNaming::Name toName(const std::string& text);

 private:
  struct Binding {
    std::string name;
    std::string instance;
    CORBA::Object_var obj;
    bool fallback_written = false;
  };
  struct Server {
    std::string address;
    bool reachable = true;  // last known; a change is reported once
    bool ever_reported = false;
  };

  CosNaming::NamingContext_ptr resolveServer(const Server& server);
  bool bindOn(Server& server, Binding& binding);
  void writeFallback(Binding& binding);
  void loop();

  CORBA::ORB_var orb_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Server> servers_;
  std::vector<Binding> bindings_;
  double interval_s_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rtm

#endif  // RTM_NAMING_MANAGER_H
