/*
 * Forwards payloads to the port under a mutex shared with detach(), which therefore returns only
 * after a running put() has finished.
 */
#include "rtm/in_port_cdr_provider.h"

#include "rtm/in_port_base.h"

namespace rtm {

OpenRTM::PortStatus InPortCdrProvider::put(const OpenRTM::CdrData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port_ == nullptr) return OpenRTM::PORT_ERROR;
  return port_->receive(data, little_);
}

void InPortCdrProvider::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  port_ = nullptr;
}

}  // namespace rtm
