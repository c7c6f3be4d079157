// Receiving data port ("DataInPort", push over corba_cdr). Each connection gets its
// own OpenRTM::InPortCdr servant whose put() hands the payload to the port; the
// typed InPort<T> decodes it and buffers the sample.
#ifndef RTM_IN_PORT_BASE_H
#define RTM_IN_PORT_BASE_H

#include <map>
#include <mutex>
#include <string>

#include "DataPort.hh"
#include "rtm/port_base.h"

namespace rtm {
class InPortCdrProvider;
}

namespace RTC {

class InPortBase : public PortBase {
 public:
  InPortBase(const char* name, const std::string& data_type);
  ~InPortBase() override;

  // Called from the ORB thread of a connection's put(). Decodes and stores; a
  // payload that does not decode is dropped with a message on the error stream.
  OpenRTM::PortStatus receive(const OpenRTM::CdrData& data, bool little_endian);

  void deactivate() override;

  // Payloads refused since the port was created (decode failures).
  unsigned long refusedCount() const;

 protected:
  // Decodes data and buffers the sample; false with a reason if it does not decode.
  virtual bool store(const OpenRTM::CdrData& data, bool little_endian, std::string& error) = 0;

  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const ConnectorProfile& profile) override;
  void prepareConnect(ConnectorProfile& profile) override;

 private:
  void releaseProvider(const std::string& connector_id);

  mutable std::mutex mutex_;
  std::map<std::string, rtm::InPortCdrProvider*> providers_;  // by connector id
  unsigned long refused_ = 0;
  unsigned long suppressed_ = 0;  // refusals not reported yet (message rate limit)
  unsigned last_report_ms_ = 0;
  bool reported_once_ = false;
};

}  // namespace RTC

#endif  // RTM_IN_PORT_BASE_H
