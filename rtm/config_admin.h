// Configuration sets of one component and the variables bound to their parameters.
// Sets are the children of the component's "conf" node ("conf.default.Particle" is
// parameter Particle of set "default"). Tools change sets from ORB threads; the new
// values reach the bound variables only when update() runs, which the execution
// context does at fixed points (before onActivated, after each onStateUpdate while
// active, after onError, and once at initialization).
//
// A value for a bound parameter is checked when it is set: it must convert to the
// variable's type and pass the parameter's check (setParameterCheck), or the whole
// change is refused and the set keeps the value it had, so the last accepted value is
// what the next update applies. Refusals are said on the message stream given at
// construction (the error stream unless the owner gives another).
#ifndef RTM_CONFIG_ADMIN_H
#define RTM_CONFIG_ADMIN_H

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtm/properties.h"
#include "rtm/string_util.h"

#include <type_traits>

namespace RTC {

class ConfigAdmin {
 public:
  // messages: not owned, must outlive the admin.
  explicit ConfigAdmin(std::ostream& messages = std::cerr);
  ~ConfigAdmin();
  ConfigAdmin(const ConfigAdmin&) = delete;
  ConfigAdmin& operator=(const ConfigAdmin&) = delete;

  // Builds the sets from conf_node (the component's "conf" sub-tree) and makes
  // active_set active (falls back to "default" when it does not exist).
  void initialize(const coil::Properties& conf_node, const std::string& active_set);

  // Writes the default to var now and binds it to parameter name. False if the
  // name is already bound or the default does not convert.
  template <class T>
  bool bindParameter(const std::string& name, T& var, const std::string& default_value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (isBound(name)) return false;
    if (!rtm::stringTo(default_value, var)) return false;
    params_.push_back(std::make_unique<Param<T>>(name, default_value, var));
    addDefaultValue(name, default_value);
    return true;
  }

  // Applies the active set to the bound variables when something changed since the
  // last update and a set is active. Returns true if any variable got a new value.
  bool update();
  std::unique_lock<std::recursive_mutex> lock() {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }
  std::recursive_mutex& mutex() { return mutex_; }

  bool isBound(const std::string& name) const;

  // Why a text cannot be a parameter's value ("must be from 1 to 100000", say); empty
  // when it can.
  using ParameterCheck = std::function<std::string(const std::string& text)>;
  // Adds a check of bound parameter name's values (beyond the type conversion). False
  // if name is not bound.
  bool setParameterCheck(const std::string& name, ParameterCheck check);
  // Why text cannot be bound parameter name's value; empty when it can (and for names
  // that are not bound, which sets may hold as they like).
  std::string valueProblem(const std::string& name, const std::string& text) const;

  // Set administration (what the SDO Configuration interface does).
  struct ConfigSet {
    std::string id;
    coil::Properties data;  // parameter name -> textual value
    bool added_at_run_time = false;
  };
  std::vector<ConfigSet> configurationSets() const;
  bool haveConfigurationSet(const std::string& id) const;
  bool configurationSet(const std::string& id, ConfigSet& out) const;
  // False when no set is active (right after a set was changed and not activated).
  bool activeConfigurationSet(ConfigSet& out) const;
  std::string activeId() const;
  // Merges values into an existing set; the set becomes "changed, not active". False
  // when the set does not exist, or (with *refused saying why, and the set unchanged)
  // when a value for a bound parameter that differs from the set's own fails its check.
  bool setConfigurationSetValues(const std::string& id, const coil::Properties& values,
                                 std::string* refused = nullptr);
  bool activateConfigurationSet(const std::string& id);
  bool addConfigurationSet(const std::string& id, const coil::Properties& values,
                           std::string* refused = nullptr);
  bool removeConfigurationSet(const std::string& id);

 private:
  struct ParamBase {
    ParamBase(const std::string& n, const std::string& d) : name(n), default_value(d), applied(d) {}
    virtual ~ParamBase() = default;
    virtual bool assign(const std::string& text) = 0;
    virtual bool converts(const std::string& text) const = 0;
    virtual const char* typeName() const = 0;
    std::string name;
    std::string default_value;
    std::string applied;   // text last written to the variable
    ParameterCheck check;  // may be empty
  };
  template <class T>
  struct Param : ParamBase {
    Param(const std::string& n, const std::string& d, T& v) : ParamBase(n, d), var(v) {}
    bool assign(const std::string& text) override { return rtm::stringTo(text, var); }
    bool converts(const std::string& text) const override {
      T probe{};
      return rtm::stringTo(text, probe);
    }
    const char* typeName() const override {
      if (std::is_same<T, bool>::value) return "a truth value (0 or 1)";
      if (std::is_integral<T>::value) return "a whole number";
      if (std::is_floating_point<T>::value) return "a number";
      return "a value of its type";
    }
    T& var;
  };

  void addDefaultValue(const std::string& name, const std::string& value);
  const ParamBase* findParam(const std::string& name) const;
  // The refusal of the first value in values that differs from set index i (-1: none)
  // and fails its check; empty when there is none.
  std::string refusal(int i, const coil::Properties& values) const;
  int findSet(const std::string& id) const;

  mutable std::recursive_mutex mutex_;
  std::ostream* messages_;  // not owned; written under mutex_
  std::vector<std::unique_ptr<ParamBase>> params_;
  std::vector<ConfigSet> sets_;
  std::string active_id_;
  bool active_ = false;
  bool changed_ = false;
};

}  // namespace RTC

#endif  // RTM_CONFIG_ADMIN_H
