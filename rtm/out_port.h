// Typed sending data port bound to a variable of the component.
#ifndef RTM_OUT_PORT_H
#define RTM_OUT_PORT_H

#include <memory>

#include "rtm/cdr_codec.h"
#include "rtm/out_port_base.h"

namespace RTC {

template <class DataType>
class OutPort : public OutPortBase {
 public:
  OutPort(const char* name, DataType& value)
      : OutPortBase(name, rtm::repositoryIdOf<DataType>()), value_(value) {}

  // Sends the bound variable to every connected consumer (little-endian payload,
  // marshalled once); a consumer whose put raises is disconnected. Returns false if
  // any put failed.
  bool write() {
    if (!hasPublishers()) return true;
    auto payload = std::make_shared<OpenRTM::CdrData>();
    rtm::CdrCodec::encode(value_, *payload, true);
    return publish(payload);
  }
  bool write(const DataType& value) {
    value_ = value;
    return write();
  }

 private:
  DataType& value_;
};

}  // namespace RTC

#endif  // RTM_OUT_PORT_H
