#include "rtm/out_port_publisher.h"

#include <chrono>
#include <iostream>

#include "rtm/reference_address.h"

namespace rtm {

namespace {

const char* statusName(OpenRTM::PortStatus s) {
  switch (s) {
    case OpenRTM::PORT_OK:
      return "PORT_OK";
    case OpenRTM::PORT_ERROR:
      return "PORT_ERROR";
    case OpenRTM::BUFFER_FULL:
      return "BUFFER_FULL";
    case OpenRTM::BUFFER_EMPTY:
      return "BUFFER_EMPTY";
    case OpenRTM::BUFFER_TIMEOUT:
      return "BUFFER_TIMEOUT";
    default:
      return "UNKNOWN_ERROR";
  }
}

}  // namespace

OutPortPublisher::OutPortPublisher(const std::string& connector_id, OpenRTM::InPortCdr_ptr consumer,
                                   Mode mode, const std::string& port_name, DeadCallback on_dead,
                                   double push_rate_hz)
    : connector_id_(connector_id),
      consumer_(OpenRTM::InPortCdr::_duplicate(consumer)),
      mode_(mode),
      push_rate_hz_(push_rate_hz),
      port_name_(port_name),
      on_dead_(std::move(on_dead)) {}

OutPortPublisher::~OutPortPublisher() { stop(); }

void OutPortPublisher::start() {
  if (mode_ == Mode::Flush) return;
  std::shared_ptr<OutPortPublisher> self = shared_from_this();
  thread_ = std::thread([self] { self->loop(); });
}

void OutPortPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool OutPortPublisher::putNow(const OpenRTM::CdrData& payload) {
  if (dead_) return false;
  try {
    OpenRTM::PortStatus status = consumer_->put(payload);
    if (status == OpenRTM::PORT_OK) return true;
    // The peer is alive but did not take the sample (full buffer, refused
    // payload): reported once, the connection stays.
    if (!reported_status_.exchange(true)) {
      std::cerr << "out-port " << port_name_ << ": peer answered " << statusName(status)
                << " on connection " << connector_id_ << std::endl;
    }
    return false;
  } catch (const CORBA::MARSHAL& e) {
    // Too large for our own or the peer's message limit: the peer is alive, so the
    // connection stays; the sample is lost and said so once.
    if (!reported_status_.exchange(true)) {
      std::cerr << "out-port " << port_name_ << ": a payload of " << payload.length()
                << " bytes could not be sent on connection " << connector_id_ << " (MARSHAL; "
                << "message size limit of this program or of the peer?)" << std::endl;
    }
    return false;
  } catch (const CORBA::Exception& e) {
    if (!dead_.exchange(true)) {
      std::cerr << "out-port " << port_name_ << ": connection " << connector_id_
                << " dropped, peer failed ("
                << (rtm::isConnectFailure(e) ? rtm::connectFailureText(consumer_.in(), e)
                                             : std::string(e._name()))
                << ")" << std::endl;
      if (on_dead_) on_dead_(connector_id_);
    }
    return false;
  }
}

bool OutPortPublisher::push(const std::shared_ptr<const OpenRTM::CdrData>& payload) {
  if (dead_) return false;
  if (mode_ == Mode::Flush) return putNow(*payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = payload;
  }
  cv_.notify_one();
  return true;
}

void OutPortPublisher::loop() {
  std::shared_ptr<OutPortPublisher> keep = shared_from_this();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(push_rate_hz_ > 0 ? 1.0 / push_rate_hz_ : 0.0));
  auto next = std::chrono::steady_clock::now();
  while (true) {
    std::shared_ptr<const OpenRTM::CdrData> payload;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (mode_ == Mode::Periodic) {
        // One push per period at most, of the newest payload written meanwhile.
        next += period;
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        cv_.wait_until(lock, next, [this] { return stopping_; });
        if (stopping_) return;
        if (pending_ == nullptr) continue;
      } else {
        cv_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
        if (stopping_) return;
      }
      payload = std::move(pending_);
      pending_.reset();
    }
    putNow(*payload);
    if (dead_) return;
  }
}

}  // namespace rtm
