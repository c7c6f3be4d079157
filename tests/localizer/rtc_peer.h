// A test process acting as the components around the localizer: it connects its own
// data-port ends to a component's ports over the standard connection protocol and
// then sends (to an in-port) or receives (from an out-port) samples.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DataPort.hh"
#include "RTC.hh"
#include "rtm/cdr_codec.h"
#include "tests/support/servant_poa.h"

namespace loc_test {

// The component's port with the given short name ("RobotPose"); nil if none.
RTC::PortService_ptr findPort(RTC::RTObject_ptr rtc, const std::string& name);
// The component's first own execution context; nil if none.
RTC::ExecutionContext_ptr ownedContext(RTC::RTObject_ptr rtc);
// Connects two ports (connect is called on the first). Data ports get the push /
// corba_cdr / flush properties.
RTC::ReturnCode_t connectPorts(RTC::PortService_ptr first, RTC::PortService_ptr second,
                               bool data_ports);
// Sets configuration parameters (text values) in the component's active set and
// re-activates the set so the component applies them; false on any failure.
bool setConfiguration(RTC::RTObject_ptr rtc,
                      const std::vector<std::pair<std::string, std::string>>& values);
// The root POA of the test ORB, activated.
PortableServer::POA_ptr testPoa();

// Our sending end connected to a component's in-port.
class DataSender {
 public:
  // Connects to `inport`; false if the connection or its published reference fails.
  bool connect(RTC::PortService_ptr inport, const std::string& data_type);
  template <class T>
  OpenRTM::PortStatus send(const T& value) {
    OpenRTM::CdrData data;
    rtm::CdrCodec::encode(value, data, true);
    return target_->put(data);
  }
  OpenRTM::PortStatus sendRaw(const OpenRTM::CdrData& data) { return target_->put(data); }

 private:
  OpenRTM::InPortCdr_var target_;
};

// Our receiving end connected to a component's out-port; decodes every payload.
// Served on a POA of its own: deleting it waits for a put() still in progress (the
// component goes on sending until its connection is gone).
template <class T>
class DataReceiver : public POA_OpenRTM::InPortCdr {
 public:
  DataReceiver() = default;
  ~DataReceiver() override {
    if (poa_) poa_->destroy();
  }
  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override {
    T value;
    std::string error;
    if (!rtm::CdrCodec::decode(data, true, value, error)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++undecodable_;
      return OpenRTM::UNKNOWN_ERROR;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(value);
    changed_.notify_all();
    return OpenRTM::PORT_OK;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  std::vector<T> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  int undecodable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return undecodable_;
  }
  // Connects `outport` of a component to this receiver.
  bool connect(RTC::PortService_ptr outport, const std::string& data_type);

 private:
  std::unique_ptr<movo::test::ServantPoa> poa_;
  PortableServer::ObjectId_var id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> samples_;
  int undecodable_ = 0;
};

// Connects a component's out-port to a receiver object (shared by DataReceiver<T>).
bool connectOutPortTo(RTC::PortService_ptr outport, const std::string& data_type,
                      OpenRTM::InPortCdr_ptr receiver);

template <class T>
bool DataReceiver<T>::connect(RTC::PortService_ptr outport, const std::string& data_type) {
  if (!poa_) {
    poa_ = std::make_unique<movo::test::ServantPoa>(testPoa());
    id_ = poa_->get()->activate_object(this);
  }
  CORBA::Object_var obj = poa_->get()->id_to_reference(id_.in());
  OpenRTM::InPortCdr_var self = OpenRTM::InPortCdr::_narrow(obj);
  return connectOutPortTo(outport, data_type, self.in());
}

}  // namespace loc_test
