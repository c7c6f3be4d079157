/*
 * Keeps a list of names with their object references and binds them on each configured naming
 * server, first when an object is added and then again from a background thread. bindObject and
 * loop both go through bindOn, which resolves the server afresh on each attempt, so no stale root
 * context is kept. One mutex guards the bindings and the servers' state and stays locked during
 * the remote calls, so a slow server also holds up other callers. Unbinding removes an entry from
 * the list as well, which keeps the thread from registering it again.
 */
#include "rtm/naming_manager.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "rtm/string_util.h"

namespace rtm {

namespace {

// Time-out of calls to a naming service (ms): short, so that an unreachable or
// hung server delays start-up and re-binding only briefly.
constexpr CORBA::ULong kNamingCallTimeoutMs = 3000;

}  // namespace

// Blank entries are dropped. The thread starts last, once servers_ is complete, because loop walks
// that list; with no server or no positive interval there is no thread at all.
NamingManager::NamingManager(CORBA::ORB_ptr orb, const std::vector<std::string>& servers,
                             double interval_s)
    : orb_(CORBA::ORB::_duplicate(orb)), interval_s_(interval_s) {
  for (const auto& s : servers) {
    if (!trim(s).empty()) servers_.push_back(Server{trim(s)});
  }
  if (interval_s_ > 0 && !servers_.empty()) thread_ = std::thread([this] { loop(); });
}

NamingManager::~NamingManager() { stop(); }

// Ends the re-binding but unbinds nothing. A pass already under way is finished first, and a
// second call finds no joinable thread and returns.
void NamingManager::stop() {
  {
    // Setting the flag under the mutex means loop cannot miss the wake-up between testing it and
    // going to sleep. The lock must be gone before join, since loop needs the mutex to return from
    // its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CosNaming::Name NamingManager::toName(const std::string& text) {
  CosNaming::Name name;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string part =
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty parts are skipped, so leading, trailing and doubled slashes do no harm: "/a//b" gives
    // two components.
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  name.length(static_cast<CORBA::ULong>(parts.size()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last dot separates id and kind, so "cam.0.rtc" becomes id "cam.0" and kind "rtc".
    // Without a dot the kind is empty.
    std::size_t dot = parts[i].rfind('.');
    CORBA::ULong k = static_cast<CORBA::ULong>(i);
    if (dot == std::string::npos) {
      name[k].id = CORBA::string_dup(parts[i].c_str());
      name[k].kind = CORBA::string_dup("");
    } else {
      name[k].id = CORBA::string_dup(parts[i].substr(0, dot).c_str());
      name[k].kind = CORBA::string_dup(parts[i].substr(dot + 1).c_str());
    }
  }
  return name;
}

// Scans the format once; inserted values are not expanded again. An unknown code such as "%x" is
// copied as it stands, and so is a '%' at the very end.
std::string NamingManager::formatName(const std::string& format, const coil::Properties& c,
                                      const coil::Properties& m) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    if (ch == '%' && i + 1 < format.size()) {
      char f = format[++i];
      switch (f) {
        case 'n':
          out += c.getProperty("instance_name");
          break;
        case 't':
        case 'm':
          out += c.getProperty("type_name");
          break;
        case 'v':
          out += c.getProperty("version");
          break;
        case 'V':
          out += c.getProperty("vendor");
          break;
        case 'c':
          out += c.getProperty("category");
          break;
        case 'i':
          out += c.getProperty("implementation_id");
          break;
        case 'N': {
          std::string inst = c.getProperty("instance_name");
          std::string impl = c.getProperty("implementation_id");
          // Strips the implementation id when the instance name starts with it: "Cam0" with id
          // "Cam" gives "0". Otherwise the whole instance name is used.
          out += inst.compare(0, impl.size(), impl) == 0 ? inst.substr(impl.size()) : inst;
          break;
        }
        case 'h':
          out += m.getProperty("os.hostname");
          break;
        case 'M':
          out += m.getProperty("manager.name");
          break;
        case 'p':
          out += std::to_string(::getpid());
          break;
        case '%':
          out += '%';
          break;
        default:
          out += '%';
          out += f;
          break;
      }
    } else if (ch == '$' && i + 1 < format.size() &&
               (format[i + 1] == '{' || format[i + 1] == '(')) {
      char close = format[i + 1] == '{' ? '}' : ')';
      std::size_t end = format.find(close, i + 2);
      // Without a closing bracket the '$' is taken literally and scanning goes on with the next
      // character. An unset variable expands to nothing.
      if (end == std::string::npos) {
        out += ch;
        continue;
      }
      const char* value = std::getenv(format.substr(i + 2, end - i - 2).c_str());
      if (value) out += value;
      i = end;
    } else {
      out += ch;
    }
  }
  return out;
}

// Lets CORBA exceptions through, so callers need a try block. The caller owns the result, which is
// nil if the object is not a naming context.
CosNaming::NamingContext_ptr NamingManager::resolveServer(const Server& server) {
  std::string address = server.address;
  // A plain "localhost:2809" becomes "corbaloc::localhost:2809/NameService"; an address already
  // starting with "corbaloc" is used unchanged.
  if (address.compare(0, 8, "corbaloc") != 0) address = "corbaloc::" + address + "/NameService";
  CORBA::Object_var obj = orb_->string_to_object(address.c_str());
  // The limit belongs to a single reference. It is set before _narrow, which may itself call the
  // server, and again on the narrowed reference.
  omniORB::setClientCallTimeout(obj.in(), kNamingCallTimeoutMs);
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj.in());
  if (!CORBA::is_nil(ctx.in())) omniORB::setClientCallTimeout(ctx.in(), kNamingCallTimeoutMs);
  return ctx._retn();
}

// Returns false on any CORBA failure or an empty name; contexts created before the failure stay on
// the server. Callers hold mutex_, which keeps both references valid.
bool NamingManager::bindOn(Server& server, Binding& binding) {
  try {
    CosNaming::NamingContext_var root = resolveServer(server);
    if (CORBA::is_nil(root.in())) return false;
    CosNaming::Name name = toName(binding.name);
    if (name.length() == 0) return false;
    CosNaming::NamingContext_var cur = CosNaming::NamingContext::_duplicate(root.in());
    // Walks all components but the last: for "a.host_cxt/b.rtc" it enters or creates a.host_cxt,
    // and b.rtc is bound inside it below.
    for (CORBA::ULong i = 0; i + 1 < name.length(); ++i) {
      CosNaming::Name one;
      one.length(1);
      one[0] = name[i];
      CosNaming::NamingContext_var next;
      try {
        next = cur->bind_new_context(one);
      } catch (const CosNaming::NamingContext::AlreadyBound&) {
        // An existing context is reused. If the name belongs to something other than a context,
        // the narrow gives nil and the bind fails.
        CORBA::Object_var o = cur->resolve(one);
        next = CosNaming::NamingContext::_narrow(o.in());
      }
      if (CORBA::is_nil(next.in())) return false;
      omniORB::setClientCallTimeout(next.in(), kNamingCallTimeoutMs);
      cur = next._retn();
    }
    CosNaming::Name last;
    last.length(1);
    last[0] = name[name.length() - 1];
    // rebind replaces an existing entry where bind would throw, which is what allows the same name
    // to be bound on each pass.
    cur->rebind(last, binding.obj.in());
    return true;
  } catch (const CORBA::Exception&) {
    return false;
  }
}

void NamingManager::writeFallback(Binding& binding) {
  if (binding.fallback_written) return;
  // Set before writing, so a failed write is not tried again; the reference still appears on the
  // error stream.
  binding.fallback_written = true;
  CORBA::String_var ior = orb_->object_to_string(binding.obj.in());
  const std::string file = binding.instance + ".ior";
  std::ofstream out(file);
  if (out) out << ior.in() << "\n";
  std::cerr << binding.instance << ": object reference "
            << (out ? "written to " + file : std::string("(cannot write ") + file + ")") << ": "
            << ior.in() << std::endl;
}

void NamingManager::bindObject(const std::string& name, CORBA::Object_ptr obj,
                               const std::string& instance_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  bindings_.push_back(Binding{name, instance_name, CORBA::Object::_duplicate(obj)});
  Binding& b = bindings_.back();
  bool any = false;
  for (auto& s : servers_) {
    bool ok = bindOn(s, b);
    // reachable starts out true, so the first failure is reported. A second component meeting the
    // same dead server then stays silent.
    if (!ok && (s.reachable || !s.ever_reported)) {
      std::cerr << "naming service " << s.address << " is not reachable; " << instance_name
                << " is not registered there" << std::endl;
      s.ever_reported = true;
    }
    s.reachable = ok;
    any = any || ok;
  }
  if (!any) writeFallback(b);
}

void NamingManager::unbindInstance(const std::string& instance_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if (it->instance != instance_name) {
      ++it;
      continue;
    }
    for (auto& s : servers_) {
      // Skipping a server last seen down avoids waiting for its time-out at shutdown.
      if (!s.reachable) continue;
      try {
        CosNaming::NamingContext_var root = resolveServer(s);
        // Removes only the last component of the name; the contexts leading to it remain. A
        // failure is ignored and the binding is dropped from the list regardless.
        if (!CORBA::is_nil(root.in())) root->unbind(toName(it->name));
      } catch (const CORBA::Exception&) {
      }
    }
    it = bindings_.erase(it);
  }
}

void NamingManager::unbindAll() {
  std::vector<std::string> instances;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the names first because unbindInstance takes the same non-recursive mutex and erases
    // from bindings_. An instance listed twice is harmless, as its second call finds nothing.
    for (auto& b : bindings_) instances.push_back(b.instance);
  }
  for (auto& i : instances) unbindInstance(i);
}

// The mutex is released only while waiting, so bindings_ cannot change during a pass.
void NamingManager::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    cv_.wait_for(lock, std::chrono::duration<double>(interval_s_), [this] { return stopping_; });
    if (stopping_) break;
    for (auto& s : servers_) {
      bool ok = !bindings_.empty();
      // bindOn stands left of && so that the remaining names are still tried after one has failed.
      // The server counts as reachable only if it took them all.
      for (auto& b : bindings_) ok = bindOn(s, b) && ok;
      if (bindings_.empty()) continue;
      if (ok && !s.reachable) {
        std::cerr << "naming service " << s.address << " reachable again; names registered"
                  << std::endl;
      } else if (!ok && s.reachable) {
        std::cerr << "naming service " << s.address << " is not reachable" << std::endl;
      }
      s.reachable = ok;
    }
  }
}

}  // namespace rtm
