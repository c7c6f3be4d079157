// The OpenRTM::InPortCdr servant of one in-port connection: receives put() on ORB
// threads and forwards the payload to its port with the connection's byte order.
#ifndef RTM_IN_PORT_CDR_PROVIDER_H
#define RTM_IN_PORT_CDR_PROVIDER_H

#include <atomic>
#include <mutex>

#include "DataPort.hh"

namespace RTC {
class InPortBase;
}

namespace rtm {

class InPortCdrProvider : public virtual POA_OpenRTM::InPortCdr {
 public:
  explicit InPortCdrProvider(RTC::InPortBase& port) : port_(&port) {}

  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override;

  void setLittleEndian(bool little) { little_ = little; }
  // After this, put() answers PORT_ERROR without touching the port.
  void detach();

 private:
  std::mutex mutex_;
  RTC::InPortBase* port_;
  std::atomic<bool> little_{true};
};

}  // namespace rtm

#endif  // RTM_IN_PORT_CDR_PROVIDER_H
