// Sending data port ("DataOutPort", push over corba_cdr). Each connection holds the
// peer's OpenRTM::InPortCdr and a publisher: "flush" calls put() inside write(),
// "new" hands the newest payload to a thread of the connection that pushes it (older
// unsent payloads are skipped), "periodic" pushes the newest payload at
// dataport.publisher.push_rate Hz. Each put waits at most dataport.put_timeout_ms
// (default 3000; a put that times out loses its sample and the connection stays). A
// connection whose put() raises anything else is dropped.
#ifndef RTM_OUT_PORT_BASE_H
#define RTM_OUT_PORT_BASE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "DataPort.hh"
#include "rtm/port_base.h"

namespace rtm {
class OutPortPublisher;
}

namespace RTC {

class OutPortBase : public PortBase {
 public:
  OutPortBase(const char* name, const std::string& data_type);
  ~OutPortBase() override;

  void deactivate() override;
  // Number of live connections (dead ones are swept first).
  std::size_t publisherCount();
  // Samples written since the port was made that never reached a peer, summed over its
  // connections (also those gone since): timed out, refused, skipped unsent.
  unsigned long samplesLost();

 protected:
  bool hasPublishers();
  // Sends one payload to every connection; false if any put failed.
  bool publish(const std::shared_ptr<const OpenRTM::CdrData>& payload);

  ReturnCode_t publishInterfaces(ConnectorProfile& profile) override;
  ReturnCode_t subscribeInterfaces(const ConnectorProfile& profile) override;
  void unsubscribeInterfaces(const ConnectorProfile& profile) override;
  void prepareConnect(ConnectorProfile& profile) override;

 private:
  void sweepDeadPublishers();

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<rtm::OutPortPublisher>> publishers_;
  unsigned long lost_by_gone_ = 0;  // by connections no longer in publishers_
};

}  // namespace RTC

#endif  // RTM_OUT_PORT_BASE_H
