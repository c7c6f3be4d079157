// Typed receiving data port bound to a variable of the component.
#ifndef RTM_IN_PORT_H
#define RTM_IN_PORT_H

#include "rtm/cdr_codec.h"
#include "rtm/in_port_base.h"
#include "rtm/ring_buffer.h"

namespace RTC {

// Buffer of 8 samples; when full, the oldest unread sample is overwritten.
constexpr std::size_t kInPortBufferLength = 8;

template <class DataType>
class InPort : public InPortBase {
 public:
  InPort(const char* name, DataType& value)
      : InPortBase(name, rtm::repositoryIdOf<DataType>()),
        value_(value),
        buffer_(kInPortBufferLength) {}

  // True while unread samples exist.
  bool isNew() { return buffer_.unread() > 0; }
  bool isEmpty() { return buffer_.unread() == 0; }
  // Moves the oldest unread sample into the bound variable; false if there is none
  // (the variable keeps its value).
  bool read() { return buffer_.take(value_); }
  std::size_t unreadCount() const { return buffer_.unread(); }
  // Copies the newest unread sample into `out` and leaves it unread; false if none.
  bool peekNewest(DataType& out) const { return buffer_.peekNewest(out); }

 protected:
  bool store(const OpenRTM::CdrData& data, bool little_endian, std::string& error) override {
    DataType sample;
    if (!rtm::CdrCodec::decode(data, little_endian, sample, error)) return false;
    buffer_.put(std::move(sample));
    return true;
  }

 private:
  DataType& value_;
  rtm::RingBuffer<DataType> buffer_;
};

}  // namespace RTC

#endif  // RTM_IN_PORT_H
