// The rtsys commands. Each talks to naming services and components only through
// the standard interfaces (naming, RTC, SDO configuration), so it works with any
// component. Failures are thrown as RtsysError with a one-line message; CORBA
// exceptions are translated at the top (see describeException).
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RTC.hh"
#include "tools/rtsys/connector_plan.h"
#include "tools/rtsys/rtsys_path.h"

namespace rtsys {

class RtsysError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "TRANSIENT (TRANSIENT_ConnectFailed)", "time-out", "SDOPackage::NotAvailable: ..." ...
std::string describeException(const CORBA::Exception& e);
// The same for a call on `object`; a failed connection names the address in the
// object's reference and the setting that decides it.
std::string describeFailure(CORBA::Object_ptr object, const CORBA::Exception& e);

struct ConnectOptions {
  PropertyList properties;   // -p key=value
  std::string name;          // -n
  std::string connector_id;  // -i
};

class Client {
 public:
  // `state_wait_s`: how long a state change waits for the component to reach its new
  // state; `err` gets the progress of that wait.
  Client(CORBA::ORB_ptr orb, std::ostream& out, double state_wait_s = 10.0,
         std::ostream& err = std::cerr)
      : orb_(CORBA::ORB::_duplicate(orb)), out_(out), err_(err), state_wait_s_(state_wait_s) {}

  // The same client writing its results to `out` instead.
  Client(const Client& other, std::ostream& out)
      : orb_(CORBA::ORB::_duplicate(other.orb_.in())),
        out_(out),
        err_(other.err_),
        state_wait_s_(other.state_wait_s_) {}

  void ls(const std::string& path_text, bool long_format);
  void cat(const std::string& path_text, bool long_format);
  void connect(const std::string& a, const std::string& b, const ConnectOptions& options);
  // `b_or_id`: the other port's path, or a connector id.
  void disconnect(const std::string& a, const std::string& b_or_id);
  enum class StateChange { kActivate, kDeactivate, kReset };
  // Requests the change; when the context answers RTC_ERROR while the component is
  // still in its old state (a transition that outlasts the context's time-out), waits
  // until it reaches the new state (success) or another one (failure), at most
  // state_wait_s from the request.
  void changeState(const std::string& path_text, StateChange change, int context_index);
  void exitComponent(const std::string& path_text);
  // True when the component is active in its first execution context.
  bool isActive(const std::string& path_text);
  // conf PATH [list | get NAME | set NAME VALUE | act]; `set_name` = -s or "".
  void conf(const std::string& path_text, const std::vector<std::string>& words,
            const std::string& set_name, bool show_hidden);

 private:
  CosNaming::NamingContext_ptr root(const std::string& address);
  CORBA::Object_ptr resolve(const ObjectPath& path);
  RTC::RTObject_ptr component(const ObjectPath& path);
  RTC::PortService_ptr port(RTC::RTObject_ptr comp, const ObjectPath& path);
  void listContext(CosNaming::NamingContext_ptr context, const std::string& indent, int depth,
                   bool long_format);
  void waitForState(RTC::RTObject_ptr comp, RTC::ExecutionContext_ptr context, StateChange change,
                    std::chrono::steady_clock::time_point requested);

  CORBA::ORB_var orb_;
  std::ostream& out_;
  std::ostream& err_;
  double state_wait_s_;
};

}  // namespace rtsys
