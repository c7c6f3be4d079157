// The process manager: options and configuration, the ORB and its POA, component
// factories and instances, naming registration, signals and shutdown.
#include "rtm/manager.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "rtm/manager_config.h"
#include "rtm/naming_manager.h"
#include "rtm/out_port_publisher.h"
#include "rtm/rt_object.h"
#include "rtm/string_util.h"

namespace RTC {

namespace {

Manager* g_manager = nullptr;
std::mutex g_manager_mutex;
// This is the type the standard lets a signal handler write. The manager's loop polls it.
volatile std::sig_atomic_t g_signal = 0;
// The thread that first called init() or instance(); shutdown() joins the background loop from
// this thread alone.
std::thread::id g_main_thread;

// Just stores the number: locking a mutex or notifying a condition variable is not allowed in a
// signal handler.
extern "C" void onTerminationSignal(int sig) { g_signal = sig; }

// How often the manager's loop looks for a termination signal (ms).
constexpr int kSignalPollMs = 100;

}  // namespace

Manager::Manager() = default;

Manager::~Manager() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (loop_thread_.joinable()) loop_thread_.join();
}

// The first call creates the manager and later calls return it, ignoring their arguments. A
// configuration that cannot be built ends the process with status 1.
Manager* Manager::init(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (g_manager) return g_manager;
  g_main_thread = std::this_thread::get_id();
  auto* m = new Manager();
  if (!m->parseArguments(argc, argv)) std::exit(1);
  g_manager = m;
  return m;
}

// Creates a manager with default options if there is none yet. It is not activated here;
// createComponent() returns null until activateManager() has succeeded.
Manager& Manager::instance() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (!g_manager) {
    char name[] = "manager";
    char* argv[] = {name, nullptr};
    g_main_thread = std::this_thread::get_id();
    g_manager = new Manager();
    g_manager->parseArguments(1, argv);
  }
  return *g_manager;
}

// Bad options are reported and skipped; failure to build the configuration is what makes this
// return false.
bool Manager::parseArguments(int argc, char** argv) {
  rtm::ManagerConfig::Options options = rtm::ManagerConfig::parseArguments(argc, argv);
  for (const auto& e : options.errors) *messages_ << "manager: " << e << " (ignored)" << std::endl;
  std::string error;
  if (!rtm::ManagerConfig::build(options, config_, error)) {
    *messages_ << "manager: " << error << std::endl;
    return false;
  }
  // -ORB options on the command line go to the ORB after corba.args.
  for (const std::string& a : options.orb_args) {
    config_.setProperty("corba.args", config_.getProperty("corba.args") + " " + a);
  }
  return true;
}

void Manager::setModuleInitProc(ModuleInitProc proc) { module_init_ = proc; }

std::vector<std::string> Manager::orbArguments() const {
  return rtm::ManagerConfig::orbArguments(config_);
}

void Manager::findEndpoints() {
  endpoints_.clear();
  try {
    // A reference made by the root POA carries the addresses the ORB listens on.
    CORBA::Object_var probe = poa_->create_reference("IDL:omg.org/CORBA/Object:1.0");
    // The IOR comes back with a reference count of its own, which the release() after the loop
    // gives up.
    omniIOR* ior = probe->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
      // A reference may carry profiles of other kinds; the IIOP ones hold a host and port, written
      // here in the form "giop:tcp:robot1:2810".
      if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      endpoints_.push_back("giop:tcp:" + std::string(body.address.host.in()) + ":" +
                           std::to_string(body.address.port));
    }
    ior->release();
  } catch (const CORBA::Exception&) {
  }
}

// Starts the ORB, the root POA and naming, then runs the module's init procedure. Once it has
// succeeded, further calls return true and do nothing.
bool Manager::activateManager() {
  if (activated_) return true;
  std::vector<std::string> args = orbArguments();
  std::vector<char*> argv;
  static std::vector<std::string> keep;  // ORB_init may keep pointers to its arguments
  keep = args;
  // ORB_init expects a program name in the first slot. With two ORB arguments argc is 3, and argv
  // has a fourth, null entry that is not counted.
  keep.insert(keep.begin(), "manager");
  for (auto& a : keep) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int argc = static_cast<int>(keep.size());
  try {
    orb_ = CORBA::ORB_init(argc, argv.data());
    double call_timeout_ms = 0;
    // The timeout is passed on if it parses and is above zero; fractions are cut, so 2500.7
    // becomes 2500.
    if (rtm::stringTo(config_.getProperty("corba.client_call_timeout_ms"), call_timeout_ms) &&
        call_timeout_ms > 0) {
      rtm::OutPortPublisher::setProgramCallTimeoutMs(static_cast<unsigned long>(call_timeout_ms));
    }
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var mgr = poa_->the_POAManager();
    // A POA manager starts in the holding state, where requests are queued; they are served from
    // here on.
    mgr->activate();
  } catch (const CORBA::Exception& e) {
    *messages_ << "manager: the ORB cannot start (" << e._name() << ")" << std::endl;
    return false;
  }
  findEndpoints();
  for (const auto& e : endpoints_) *messages_ << "manager: listening on " << e << std::endl;

  if (rtm::isTrue(config_.getProperty("naming.enable", "YES"))) {
    double interval = 10.0;
    rtm::stringTo(config_.getProperty("naming.update.interval", "10.0"), interval);
    // With updates turned off, an interval of 0 is passed whatever period is configured.
    if (!rtm::isTrue(config_.getProperty("naming.update.enable", "YES"))) interval = 0;
    naming_ = std::make_unique<rtm::NamingManager>(
        orb_.in(), rtm::splitList(config_.getProperty("corba.nameservers")), interval);
  }
  // Set before the init procedure runs, because createComponent() refuses to work until it is
  // true.
  activated_ = true;
  if (module_init_) module_init_(this);
  return true;
}

void Manager::runManager(bool no_block) {
  std::signal(SIGINT, onTerminationSignal);
  std::signal(SIGTERM, onTerminationSignal);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // A second call returns here, so just one loop ever runs. shutdown() reads the same flag to
    // learn whether a loop will do the teardown.
    if (running_) return;
    running_ = true;
  }
  if (no_block) {
    loop_thread_ = std::thread([this] { runLoop(); });
  } else {
    runLoop();
  }
}

// Finalizes at most one queued component per pass until shutdown is requested, then tears
// everything down on this same thread.
void Manager::runLoop() {
  while (true) {
    RTObject_impl* exiting = nullptr;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // The signal handler cannot notify the condition variable, so the wait times out and tests
      // g_signal again; a signal is noticed within about 100 ms. Queued exits and shutdown
      // requests do notify and wake it at once.
      queue_cv_.wait_for(lock, std::chrono::milliseconds(kSignalPollMs), [this] {
        return shutdown_requested_ || !exit_queue_.empty() || g_signal != 0;
      });
      if (g_signal != 0) shutdown_requested_ = true;
      // Shutdown goes ahead of pending exits. Components still queued are also still in
      // components_, so doShutdown() finalizes them.
      if (shutdown_requested_) break;
      if (!exit_queue_.empty()) {
        exiting = exit_queue_.front();
        exit_queue_.pop_front();
      }
    }
    if (exiting) {
      finalizeComponent(exiting);
      bool none_left;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        none_left = components_.empty();
      }
      // Tested just after a component has exited, so a manager that starts with no components
      // keeps running.
      if (none_left && rtm::isTrue(config_.getProperty("manager.shutdown_on_nortcs", "YES"))) {
        requestShutdown();
      }
    }
  }
  doShutdown();
}

// The type name, or the implementation id where that is absent, identifies a factory; an empty or
// already registered one is refused. The profile is copied.
bool Manager::registerFactory(coil::Properties& profile, RtcNewFunc new_func,
                              RtcDeleteFunc delete_func) {
  if (!new_func || !delete_func) return false;
  std::string type = profile.getProperty("type_name", profile.getProperty("implementation_id"));
  if (type.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& f : factories_) {
    if (f.profile.getProperty("type_name", f.profile.getProperty("implementation_id")) == type)
      return false;
  }
  factories_.push_back(Factory{profile, new_func, delete_func});
  return true;
}

// Finds the lowest free number: with "Arm0" and "Arm2" present, "Arm" gives "Arm1". The caller
// holds mutex_.
std::string Manager::nextInstanceName(const std::string& type_name) {
  for (int n = 0;; ++n) {
    std::string candidate = type_name + std::to_string(n);
    bool used = false;
    for (const auto& c : components_) used = used || c.instance_name == candidate;
    if (!used) return candidate;
  }
}

// Takes a type with optional settings, as in "Arm?instance_name=left&key=value". It finds the
// factory, layers the properties, creates and starts the component, then lists it and binds its
// names. Any failure up to the start returns null with nothing listed.
RTObject_impl* Manager::createComponent(const char* type_name) {
  if (!type_name || !activated_) return nullptr;
  std::string request = type_name;
  std::string type = request.substr(0, request.find('?'));
  coil::Properties query;
  if (request.find('?') != std::string::npos) {
    for (const std::string& kv : rtm::splitList(request.substr(request.find('?') + 1), '&')) {
      // The first '=' splits the pair, so "a=b=c" sets a to "b=c". Items without '=' are skipped.
      std::size_t eq = kv.find('=');
      if (eq != std::string::npos) query.setProperty(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  // Held while the component is created and started. The mutex is recursive, so component code
  // running on this thread may call back into methods that lock it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Factory* factory = nullptr;
  // The search does not stop at a match, so if one factory matches by type name and another by
  // implementation id, the later registered one is used.
  for (const auto& f : factories_) {
    if (f.profile.getProperty("type_name") == type ||
        f.profile.getProperty("implementation_id") == type) {
      factory = &f;
    }
  }
  if (!factory) {
    *messages_ << "manager: no factory for component type \"" << type << "\"" << std::endl;
    return nullptr;
  }
  const std::string type_nm = factory->profile.getProperty("type_name", type);
  const std::string category = factory->profile.getProperty("category");
  // max_instance: at most this many live instances of the type (0 or absent: any).
  long max_instances = 0;
  if (rtm::stringTo(factory->profile.getProperty("max_instance", "0"), max_instances) &&
      max_instances > 0) {
    long live = 0;
    for (const auto& c : components_) live += c.type_name == type_nm ? 1 : 0;
    if (live >= max_instances) {
      *messages_ << "manager: " << type_nm << " allows at most " << max_instances << " instance(s)"
                 << std::endl;
      return nullptr;
    }
  }
  std::string instance = query.getProperty("instance_name");
  if (instance.empty()) instance = nextInstanceName(type_nm);

  coil::Properties props = factory->profile;
  // Settings of the process that a component presents and uses. A value the
  // profile gives itself wins over the built-in default, not over a setting the
  // user made.
  const coil::Properties builtin = rtm::ManagerConfig::defaults();
  for (const char* node : {"exec_cxt", "naming", "os"}) {
    const coil::Properties settings = config_.getNode(node);
    for (const auto& e : settings.entries()) {
      const std::string key = std::string(node) + "." + e.first;
      // Say the profile sets a rate of 500 and the built-in default is 1000: while the
      // configuration still holds 1000 the profile's 500 stays, but a user setting of 200 replaces
      // it.
      if (props.hasKey(key) && builtin.getProperty(key) == e.second) continue;
      props.setProperty(key, e.second);
    }
  }
  props.setProperty("corba.endpoints", config_.getProperty("corba.endpoints"));
  props.setProperty("manager.instance_name", config_.getProperty("manager.instance_name"));
  props.setProperty("config.version", config_.getProperty("config.version"));
  props.setProperty("instance_name", instance);
  // Per-type, then per-instance configuration files and inline settings.
  for (const std::string& key : {category + "." + type_nm, category + "." + instance}) {
    coil::Properties node = config_.getNode(key);
    std::string file = node.getProperty("config_file");
    if (!file.empty()) {
      std::ifstream in(file);
      if (in) {
        coil::Properties from_file;
        from_file.load(in);
        props.merge(from_file);
      } else {
        *messages_ << "manager: configuration file \"" << file << "\" of " << instance
                   << " cannot be read" << std::endl;
      }
    }
    // The file name is an instruction to the manager, so it is removed before the node is merged.
    // Merging after the file lets inline settings win over it.
    node.removeProperty("config_file");
    props.merge(node);
  }
  // Settings from the request string come last and so win over files and configuration.
  props.merge(query);
  // Restores the chosen name, which the merges above may have overwritten; components_ and the
  // naming entries use the same one.
  props.setProperty("instance_name", instance);

  RTObject_impl* rtc = nullptr;
  try {
    rtc = factory->new_func(this);
  } catch (const std::exception& e) {
    *messages_ << "manager: creating " << instance << " failed: " << e.what() << std::endl;
  } catch (...) {
    *messages_ << "manager: creating " << instance << " failed" << std::endl;
  }
  if (!rtc) return nullptr;
  // The properties have to be in place before activation and startUp().
  rtc->setProperties(props);
  // A component that fails here was not listed yet, so it is shut down and deleted directly
  // instead of through finalizeComponent().
  if (!rtc->activateServant(poa_.in()) || rtc->startUp() != RTC_OK) {
    rtc->shutDown();
    factory->delete_func(rtc);
    return nullptr;
  }
  components_.push_back(Component{rtc, factory->delete_func, type_nm, instance});

  if (naming_) {
    std::string names;
    for (const std::string& fmt :
         rtm::splitList(rtc->getProperties().getProperty("naming.formats", "%h.host_cxt/%n.rtc"))) {
      std::string name = rtm::NamingManager::formatName(fmt, rtc->getProperties(), config_);
      naming_->bindObject(name, rtc->getObjRef(), instance);
      names += (names.empty() ? "" : ",") + name;
    }
    // Keeps the bound names, joined with commas, in the component's own properties.
    rtc->getProperties().setProperty("naming.names", names);
  }
  return rtc;
}

// Just queues the request; the loop thread does the teardown, so a component can ask for its own
// exit without being deleted while its code is still running.
void Manager::scheduleExit(RTObject_impl* rtc) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    exit_queue_.push_back(rtc);
  }
  queue_cv_.notify_all();
}

// Removing the entry under the lock decides who tears the component down: a second call for the
// same pointer finds nothing and returns. The steps below run without this function holding
// mutex_, so other threads can still use the manager meanwhile.
void Manager::finalizeComponent(RTObject_impl* rtc) {
  Component entry{nullptr, nullptr, "", ""};
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = components_.begin(); it != components_.end(); ++it) {
      if (it->rtc == rtc) {
        entry = *it;
        components_.erase(it);
        break;
      }
    }
  }
  if (!entry.rtc) return;
  // Names go first, so that clients stop finding the component before it is shut down.
  if (naming_) naming_->unbindInstance(entry.instance_name);
  entry.rtc->shutDown();
  entry.delete_func(entry.rtc);
}

void Manager::requestShutdown() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    shutdown_requested_ = true;
  }
  queue_cv_.notify_all();
}

// A signal counts as a request even before the loop has picked it up.
bool Manager::isShutdownRequested() const { return shutdown_requested_ || g_signal != 0; }

// With no loop started, the teardown runs in the caller. With a background loop, the main thread
// waits for it to finish. In other cases this returns after the request and leaves the work to the
// loop, which also keeps the loop thread from joining itself.
void Manager::shutdown() {
  requestShutdown();
  bool loop_running;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    loop_running = running_;
  }
  if (!loop_running) {
    doShutdown();
  } else if (loop_thread_.joinable() && std::this_thread::get_id() == g_main_thread) {
    loop_thread_.join();
  }
}

void Manager::doShutdown() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The teardown runs once, whichever thread gets here first.
    if (shut_down_) return;
    shut_down_ = true;
  }
  std::vector<RTObject_impl*> all;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Components are finalized in reverse order of creation. The pointers are copied first because
    // finalizeComponent() erases from components_.
    for (auto it = components_.rbegin(); it != components_.rend(); ++it) all.push_back(it->rtc);
  }
  for (RTObject_impl* rtc : all) finalizeComponent(rtc);
  if (naming_) {
    // Naming was created with the ORB's reference, so it is stopped before the ORB goes down, but
    // after the components have been unbound.
    naming_->stop();
    naming_.reset();
  }
  if (!CORBA::is_nil(orb_.in())) {
    try {
      // The argument true waits for requests in progress to complete, so this must not run on a
      // thread that is serving one.
      orb_->shutdown(true);
      orb_->destroy();
    } catch (const CORBA::Exception&) {
    }
  }
}

// The reference is not duplicated; a caller that wants to keep it must duplicate it.
CORBA::ORB_ptr Manager::getORB() { return orb_.in(); }
PortableServer::POA_ptr Manager::getPOA() { return poa_.in(); }
coil::Properties& Manager::getConfig() { return config_; }

// Returns a snapshot in creation order. The pointers stay owned by the manager and become invalid
// once a component is finalized.
std::vector<RTObject_impl*> Manager::getComponents() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<RTObject_impl*> out;
  for (const auto& c : components_) out.push_back(c.rtc);
  return out;
}

RTObject_impl* Manager::getComponent(const std::string& instance_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& c : components_) {
    if (c.instance_name == instance_name) return c.rtc;
  }
  return nullptr;
}

}  // namespace RTC
