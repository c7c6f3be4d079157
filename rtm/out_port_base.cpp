/*
 * Keeps one publisher per connector id and sends every written payload to all of them.
 * subscribeInterfaces() checks a connection's profile, finds the peer's in-port reference and
 * starts the publisher; publish() pushes to a snapshot of the publishers and then sweeps out those
 * found dead. The writer, the connections' threads and connect or disconnect calls share
 * publishers_ and lost_by_gone_, so mutex_ guards both. It is released before a publisher is
 * pushed to or stopped, because either may block or lead back into this class.
 */
#include "rtm/out_port_base.h"

#include <iostream>

#include "rtm/nv_util.h"
#include "rtm/out_port_publisher.h"
#include "rtm/reference_address.h"
#include "rtm/string_util.h"

namespace RTC {

OutPortBase::OutPortBase(const char* name, const std::string& data_type) : PortBase(name) {
  coil::Properties& p = getProperties();
  p.setProperty("port.port_type", "DataOutPort");
  p.setProperty("dataport.data_type", data_type);
  p.setProperty("dataport.subscription_type", "flush,new,periodic");
  p.setProperty("dataport.dataflow_type", "push");
  p.setProperty("dataport.interface_type", "corba_cdr");
}

OutPortBase::~OutPortBase() {
  std::map<std::string, std::shared_ptr<rtm::OutPortPublisher>> publishers;
  {
    // Only the swap needs the lock. stop() joins the publisher's thread, which could be waiting
    // for mutex_ in its dead callback.
    std::lock_guard<std::mutex> lock(mutex_);
    publishers.swap(publishers_);
  }
  for (auto& p : publishers) p.second->stop();
}

void OutPortBase::prepareConnect(ConnectorProfile& profile) {
  // An endian entry already in the profile is kept; only a missing one is filled in.
  if (!rtm::hasName(profile.properties, "dataport.serializer.cdr.endian")) {
    rtm::appendString(profile.properties, "dataport.serializer.cdr.endian", "little,big");
  }
}

bool OutPortBase::hasPublishers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !publishers_.empty();
}

std::size_t OutPortBase::publisherCount() {
  sweepDeadPublishers();
  std::lock_guard<std::mutex> lock(mutex_);
  return publishers_.size();
}

unsigned long OutPortBase::samplesLost() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: connections already gone lost 4 samples and two live ones 2 and 3, so the result is
  // 9.
  unsigned long lost = lost_by_gone_;
  for (auto& p : publishers_) lost += p.second->lost();
  return lost;
}

void OutPortBase::sweepDeadPublishers() {
  // The ids are collected first because dropping a connection changes publishers_ and takes
  // mutex_, which is not recursive.
  std::vector<std::string> dead;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : publishers_) {
      if (p.second->dead()) dead.push_back(p.first);
    }
  }
  for (const auto& id : dead) dropConnection(id);
}

bool OutPortBase::publish(const std::shared_ptr<const OpenRTM::CdrData>& payload) {
  std::vector<std::shared_ptr<rtm::OutPortPublisher>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    targets.reserve(publishers_.size());
    // The copied pointers keep each publisher alive even if its connection is dropped during the
    // pushes.
    for (auto& p : publishers_) targets.push_back(p.second);
  }
  bool all_ok = true;
  // push() stands left of && so that it runs for each target; the other way round, one failure
  // would keep the payload from the remaining peers.
  for (auto& t : targets) all_ok = t->push(payload) && all_ok;
  sweepDeadPublishers();
  return all_ok;
}

ReturnCode_t OutPortBase::publishInterfaces(ConnectorProfile& profile) {
  coil::Properties props = rtm::toProperties(profile.properties);
  coil::Properties merged = props.getNode("dataport");
  merged.merge(props.getNode("dataport.outport"));
  if (rtm::toLower(merged.getProperty("dataflow_type")) != "push") {
    messages() << "out-port " << getProfileName() << ": dataflow type \""
               << merged.getProperty("dataflow_type") << "\" is not supported (push only)"
               << std::endl;
    return BAD_PARAMETER;
  }
  return RTC_OK;
}

ReturnCode_t OutPortBase::subscribeInterfaces(const ConnectorProfile& profile) {
  coil::Properties props = rtm::toProperties(profile.properties);
  coil::Properties merged = props.getNode("dataport");
  merged.merge(props.getNode("dataport.outport"));
  if (merged.getProperty("interface_type") != "corba_cdr") {
    messages() << "out-port " << getProfileName() << ": interface type \""
               << merged.getProperty("interface_type") << "\" is not supported (corba_cdr only)"
               << std::endl;
    return BAD_PARAMETER;
  }
  if (merged.getProperty("marshaling_type", "cdr") != "cdr") return BAD_PARAMETER;
  std::string subscription = rtm::toLower(merged.getProperty("subscription_type", "flush"));
  // The default above covers a missing entry, this line one that is present but empty.
  if (subscription.empty()) subscription = "flush";
  rtm::OutPortPublisher::Mode mode;
  double push_rate = 0;
  if (subscription == "flush") {
    mode = rtm::OutPortPublisher::Mode::Flush;
  } else if (subscription == "new") {
    mode = rtm::OutPortPublisher::Mode::New;
  } else if (subscription == "periodic") {
    mode = rtm::OutPortPublisher::Mode::Periodic;
    std::string rate_text =
        merged.getProperty("publisher.push_rate", merged.getProperty("push_rate"));
    // Written as !(x > 0) so that NaN is refused along with zero and negatives. A rate of 50 gives
    // the publisher a period of 20 ms.
    if (!rtm::stringTo(rate_text, push_rate) || !(push_rate > 0)) {
      messages() << "out-port " << getProfileName() << ": subscription \"periodic\" needs a push "
                 << "rate in Hz (dataport.publisher.push_rate), got \"" << rate_text << "\""
                 << std::endl;
      return BAD_PARAMETER;
    }
  } else {
    messages() << "out-port " << getProfileName() << ": subscription type \"" << subscription
               << "\" is not supported (flush, new, periodic)" << std::endl;
    return BAD_PARAMETER;
  }

  CORBA::Object_var obj;
  std::string ior;
  if (rtm::findString(profile.properties, "dataport.corba_cdr.inport_ior", ior) &&
      ior.compare(0, 4, "IOR:") == 0) {
    obj = rtm::stringToObject(ior);
  }
  // The object reference is the fallback, both when there is no IOR text and when the text gave no
  // object.
  if (CORBA::is_nil(obj.in()))
    obj = rtm::findObject(profile.properties, "dataport.corba_cdr.inport_ref");
  OpenRTM::InPortCdr_var consumer;
  try {
    // Narrowing may have to ask the peer for its type, so a dead peer can raise here.
    if (!CORBA::is_nil(obj.in())) consumer = OpenRTM::InPortCdr::_narrow(obj.in());
  } catch (const CORBA::Exception& e) {
    messages() << "out-port " << getProfileName() << ": peer in-port unreachable ("
               << (rtm::isConnectFailure(e) ? rtm::connectFailureText(obj.in(), e)
                                            : std::string(e._name()))
               << ")" << std::endl;
    return RTC_ERROR;
  }
  if (CORBA::is_nil(consumer.in())) {
    messages() << "out-port " << getProfileName() << ": connection has no in-port reference"
               << std::endl;
    return BAD_PARAMETER;
  }
  // Without an entry in the profile the shorter limit wins: a program call time-out of 1000 gives
  // 1000, one of 5000 or 0 gives 3000.
  unsigned long put_timeout_ms = rtm::OutPortPublisher::defaultPutTimeoutMs();
  const std::string timeout_text = merged.getProperty("put_timeout_ms");
  if (!timeout_text.empty()) {
    double value = -1;
    if (!rtm::stringTo(timeout_text, value) || !(value >= 0 && value <= 3600000)) {
      std::cerr << "out-port " << getProfileName() << ": dataport.put_timeout_ms must be a "
                << "number of milliseconds from 0 (the program's call time-out) to 3600000, got \""
                << timeout_text << "\"" << std::endl;
      return BAD_PARAMETER;
    }
    // The cast drops a fraction: 250.7 becomes 250.
    put_timeout_ms = static_cast<unsigned long>(value);
  }
  const std::string id = static_cast<const char*>(profile.connector_id);
  // The callback holds a plain pointer to this port, so publishers have to be stopped before the
  // port goes away.
  auto publisher = std::make_shared<rtm::OutPortPublisher>(
      id, consumer.in(), mode, getProfileName(),
      [this](const std::string& dead_id) {
        // Runs on the publisher's thread or in write(); removes only our side.
        dropConnection(dead_id);
      },
      push_rate, put_timeout_ms);
  // start() uses shared_from_this(), so the publisher must already belong to a shared_ptr. Its
  // thread then holds a reference of its own: erasing the map entry does not end it, stop() does.
  publisher->start();
  std::shared_ptr<rtm::OutPortPublisher> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = publishers_.find(id);
    if (it != publishers_.end()) previous = it->second;
    publishers_[id] = publisher;
  }
  if (previous) {
    previous->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    // Read after stop(), which still counts a payload left unsent.
    lost_by_gone_ += previous->lost();
  }
  return RTC_OK;
}

void OutPortBase::unsubscribeInterfaces(const ConnectorProfile& profile) {
  const std::string id = static_cast<const char*>(profile.connector_id);
  std::shared_ptr<rtm::OutPortPublisher> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = publishers_.find(id);
    // An id that is already gone is ignored, so its losses are not added twice.
    if (it == publishers_.end()) return;
    publisher = it->second;
    publishers_.erase(it);
  }
  publisher->stop();
  std::lock_guard<std::mutex> lock(mutex_);
  lost_by_gone_ += publisher->lost();
}

void OutPortBase::deactivate() {
  std::map<std::string, std::shared_ptr<rtm::OutPortPublisher>> publishers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publishers.swap(publishers_);
  }
  // The map is already empty here, so a dead callback arriving now finds no entry to remove.
  for (auto& p : publishers) p.second->stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : publishers) lost_by_gone_ += p.second->lost();
  }
  PortBase::deactivate();
}

}  // namespace RTC
