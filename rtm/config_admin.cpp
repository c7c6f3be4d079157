/*
 * Holds named sets of textual values and carries the active one into bound variables in two
 * stages. Changing or activating a set only alters text and flags under the mutex; update later
 * converts the text and writes the variables. changed_ says there is something to look at, active_
 * that a set may be applied, and update needs both. Values are checked on entry by refusal and
 * again in update, which also covers those loaded by initialize. The mutex is recursive because
 * locked methods call each other.
 */
#include "rtm/config_admin.h"

#include <iostream>

namespace RTC {

ConfigAdmin::ConfigAdmin(std::ostream& messages) : messages_(&messages) {}
ConfigAdmin::~ConfigAdmin() = default;

// A set already present, such as the default set that binding a parameter creates, is merged with
// the node's values rather than replaced, so parameters bound beforehand keep their defaults where
// the node says nothing.
void ConfigAdmin::initialize(const coil::Properties& conf_node, const std::string& active_set) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const std::string& id : conf_node.childNames()) {
    int i = findSet(id);
    if (i < 0) {
      sets_.push_back(ConfigSet{id, conf_node.getNode(id), false});
    } else {
      sets_[i].data.merge(conf_node.getNode(id));
    }
  }
  if (findSet("default") < 0) sets_.push_back(ConfigSet{"default", coil::Properties(), false});
  active_id_ = findSet(active_set) >= 0 ? active_set : "default";
  active_ = true;
  changed_ = true;
}

bool ConfigAdmin::isBound(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& p : params_) {
    if (p->name == name) return true;
  }
  return false;
}

// Takes no lock, so callers hold mutex_ while they use the returned pointer.
const ConfigAdmin::ParamBase* ConfigAdmin::findParam(const std::string& name) const {
  for (const auto& p : params_) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

bool ConfigAdmin::setParameterCheck(const std::string& name, ParameterCheck check) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& p : params_) {
    if (p->name != name) continue;
    p->check = std::move(check);
    changed_ = true;  // values already held are checked at the next update
    return true;
  }
  return false;
}

std::string ConfigAdmin::valueProblem(const std::string& name, const std::string& text) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const ParamBase* p = findParam(name);
  if (p == nullptr) return std::string();
  // Conversion is tested first, so here the check sees only text that converts.
  if (!p->converts(text)) return std::string("must be ") + p->typeName();
  return p->check ? p->check(text) : std::string();
}

// Stops at the first bad value. Names without a bound variable pass, and i = -1 compares with no
// set, so then each bound value is checked.
std::string ConfigAdmin::refusal(int i, const coil::Properties& values) const {
  for (const auto& entry : values.entries()) {
    const std::string& name = entry.first;
    const ParamBase* p = findParam(name);
    if (p == nullptr) continue;
    // What the set already holds is not checked again: tools send the whole set with
    // one value changed.
    if (i >= 0 && sets_[static_cast<std::size_t>(i)].data.hasKey(name) &&
        sets_[static_cast<std::size_t>(i)].data.getProperty(name) == entry.second)
      continue;
    const std::string problem = valueProblem(name, entry.second);
    if (problem.empty()) continue;
    const std::string kept =
        i >= 0 ? sets_[static_cast<std::size_t>(i)].data.getProperty(name, p->default_value)
               : p->default_value;
    return "configuration parameter \"" + name + "\": value \"" + entry.second + "\" refused (it " +
           problem + "); it keeps \"" + kept + "\"";
  }
  return std::string();
}

// Called from bindParameter with mutex_ held. The default set is created here when binding comes
// before initialize.
void ConfigAdmin::addDefaultValue(const std::string& name, const std::string& value) {
  int i = findSet("default");
  if (i < 0) {
    sets_.push_back(ConfigSet{"default", coil::Properties(), false});
    i = static_cast<int>(sets_.size()) - 1;
  }
  sets_[i].data.setDefault(name, value);
  changed_ = true;
}

// The index holds only until sets_ changes: removing a set shifts those after it.
int ConfigAdmin::findSet(const std::string& id) const {
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    if (sets_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

bool ConfigAdmin::update() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // After setConfigurationSetValues active_ is false, so changed_ stays set and the new values
  // wait for activateConfigurationSet.
  if (!changed_ || !active_) return false;
  int i = findSet(active_id_);
  if (i < 0) return false;
  const coil::Properties& set = sets_[i].data;
  bool any = false;
  for (auto& p : params_) {
    std::string text = set.getProperty(p->name, p->default_value);
    // Compares with the text last applied, so parameters whose text is the same are not written
    // again. Text counts, not value: "1.0" after "1" is new.
    if (text == p->applied) continue;
    // Runs before the conversion, so a check must cope with text that does not convert.
    const std::string problem = p->check ? p->check(text) : std::string();
    if (!problem.empty()) {
      // A value that reached the set without a check (a configuration file).
      *messages_ << "configuration parameter \"" << p->name << "\": value \"" << text
                 << "\" refused (it " << problem << "); keeping \"" << p->applied << "\""
                 << std::endl;
      sets_[static_cast<std::size_t>(i)].data.setProperty(p->name, p->applied);
      continue;
    }
    if (p->assign(text)) {
      p->applied = text;
      any = true;
    } else {
      *messages_ << "configuration parameter \"" << p->name << "\": value \"" << text
                 << "\" does not convert; keeping \"" << p->applied << "\"" << std::endl;
      // A refused value changes nothing: the set holds the kept text again, so tools
      // show what the variable holds and the refusal is not repeated at every update.
      sets_[static_cast<std::size_t>(i)].data.setProperty(p->name, p->applied);
    }
  }
  // Refused values need no further pass, since their text was put back to the applied one.
  changed_ = false;
  return any;
}

std::vector<ConfigAdmin::ConfigSet> ConfigAdmin::configurationSets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sets_;
}

bool ConfigAdmin::haveConfigurationSet(const std::string& id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return findSet(id) >= 0;
}

bool ConfigAdmin::configurationSet(const std::string& id, ConfigSet& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int i = findSet(id);
  if (i < 0) return false;
  out = sets_[i];
  return true;
}

bool ConfigAdmin::activeConfigurationSet(ConfigSet& out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!active_) return false;
  return configurationSet(active_id_, out);
}

// Still names the last chosen set while active_ is false.
std::string ConfigAdmin::activeId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return active_id_;
}

bool ConfigAdmin::setConfigurationSetValues(const std::string& id, const coil::Properties& values,
                                            std::string* refused) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id.empty()) return false;
  int i = findSet(id);
  if (i < 0) return false;
  // Checked before merging, so one bad value keeps the whole batch out, including the good values
  // sent with it.
  const std::string why = refusal(i, values);
  if (!why.empty()) {
    *messages_ << why << std::endl;
    if (refused != nullptr) *refused = why;
    return false;
  }
  sets_[i].data.merge(values);
  changed_ = true;
  // Cleared whichever set was changed: editing a set other than the chosen one also holds back
  // update until a set is activated.
  active_ = false;
  return true;
}

bool ConfigAdmin::activateConfigurationSet(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An id that begins with an underscore can be added but not activated. A failed call leaves the
  // current choice as it was.
  if (id.empty() || id[0] == '_') return false;
  if (findSet(id) < 0) return false;
  active_id_ = id;
  active_ = true;
  // Makes update compare the parameters again, even when the same set is activated anew.
  changed_ = true;
  return true;
}

bool ConfigAdmin::addConfigurationSet(const std::string& id, const coil::Properties& values,
                                      std::string* refused) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id.empty() || findSet(id) >= 0) return false;
  const std::string why = refusal(-1, values);
  if (!why.empty()) {
    *messages_ << why << std::endl;
    if (refused != nullptr) *refused = why;
    return false;
  }
  // true marks the set as removable; sets made by initialize or addDefaultValue carry false.
  sets_.push_back(ConfigSet{id, values, true});
  changed_ = true;
  return true;
}

bool ConfigAdmin::removeConfigurationSet(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The chosen id is protected even while active_ is false, so active_id_ does not lose the set it
  // names.
  if (id == "default" || id == active_id_) return false;
  int i = findSet(id);
  if (i < 0 || !sets_[i].added_at_run_time) return false;
  sets_.erase(sets_.begin() + i);
  return true;
}

}  // namespace RTC
