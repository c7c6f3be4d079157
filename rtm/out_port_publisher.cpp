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

std::atomic<unsigned long> g_program_call_timeout_ms{0};

}  // namespace

void OutPortPublisher::setProgramCallTimeoutMs(unsigned long ms) { g_program_call_timeout_ms = ms; }

unsigned long OutPortPublisher::defaultPutTimeoutMs() {
  const unsigned long program = g_program_call_timeout_ms;
  return program > 0 && program < kDefaultPutTimeoutMs ? program : kDefaultPutTimeoutMs;
}

OutPortPublisher::OutPortPublisher(const std::string& connector_id, OpenRTM::InPortCdr_ptr consumer,
                                   Mode mode, const std::string& port_name, DeadCallback on_dead,
                                   double push_rate_hz, unsigned long put_timeout_ms)
    : connector_id_(connector_id),
      consumer_(OpenRTM::InPortCdr::_duplicate(consumer)),
      mode_(mode),
      push_rate_hz_(push_rate_hz),
      port_name_(port_name),
      on_dead_(std::move(on_dead)),
      put_timeout_ms_(put_timeout_ms) {
  // On this reference only: other users of the peer keep the program's call time-out.
  if (put_timeout_ms_ > 0 && !CORBA::is_nil(consumer_.in())) {
    omniORB::setClientCallTimeout(consumer_.in(), put_timeout_ms_);
  }
}

OutPortPublisher::~OutPortPublisher() { stop(); }

void OutPortPublisher::start() {
  // Also for flush: its samples go through the thread while the peer does not answer.
  std::shared_ptr<OutPortPublisher> self = shared_from_this();
  thread_ = std::thread([self] { self->loop(); });
}

void OutPortPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (pending_ != nullptr) ++lost_;  // never sent
    pending_.reset();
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
  if (dead_) {
    ++lost_;
    return false;
  }
  try {
    OpenRTM::PortStatus status = consumer_->put(payload);
    if (outage_.exchange(false)) {
      std::cerr << "out-port " << port_name_ << ": connection " << connector_id_
                << " answers again; " << lost_ - lost_before_outage_ << " samples lost meanwhile"
                << std::endl;
    }
    if (status == OpenRTM::PORT_OK) return true;
    ++lost_;
    // The peer is alive but did not take the sample (full buffer, refused
    // payload): reported once, the connection stays.
    if (!reported_status_.exchange(true)) {
      std::cerr << "out-port " << port_name_ << ": peer answered " << statusName(status)
                << " on connection " << connector_id_ << std::endl;
    }
    return false;
  } catch (const CORBA::MARSHAL& e) {
    ++lost_;
    // Too large for our own or the peer's message limit: the peer is alive, so the
    // connection stays; the sample is lost and said so once.
    if (!reported_status_.exchange(true)) {
      std::cerr << "out-port " << port_name_ << ": a payload of " << payload.length()
                << " bytes could not be sent on connection " << connector_id_ << " (MARSHAL; "
                << "message size limit of this program or of the peer?)" << std::endl;
    }
    return false;
  } catch (const CORBA::Exception& e) {
    ++lost_;
    if (rtm::isCallTimeout(e)) {
      // No answer in time: the link may be cut or lossy, or the peer stalled. The
      // sample is lost; until a put succeeds again the writer no longer waits (see
      // push), and the next put goes on a new connection once the ORB gave this one up.
      if (!outage_.load()) {
        lost_before_outage_ = lost_ - 1;
        outage_ = true;
        std::cerr << "out-port " << port_name_ << ": connection " << connector_id_
                  << ": the peer did not take a sample within " << put_timeout_ms_ << " ms ("
                  << e._name() << "); samples are lost until it answers" << std::endl;
      }
      return false;
    }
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
  if (dead_) {
    ++lost_;
    return false;
  }
  // A flush connection whose peer stopped answering in time hands its samples to the
  // connection's thread until a put succeeds again, so that the writer is held up
  // once, not at every write; the write then reports the sample as not delivered.
  const bool flush = mode_ == Mode::Flush;
  if (flush && !outage_) return putNow(*payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ != nullptr) ++lost_;  // skipped: a newer one replaces it unsent
    pending_ = payload;
  }
  cv_.notify_one();
  return !flush;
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
        // After a put longer than the period the schedule restarts from now instead of catching up
        // in a burst. With a 100 ms period, a slot due at 300 ms but reached at 450 ms is served
        // at once and the next falls at 550 ms.
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        cv_.wait_until(lock, next, [this] { return stopping_; });
        if (stopping_) return;
        // Nothing new was written in this period, so the previous payload is not sent again.
        if (pending_ == nullptr) continue;
      } else {
        cv_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
        // Stopping takes precedence over a waiting payload, which is then discarded.
        if (stopping_) return;
      }
      // Emptying the slot under the lock ensures that a payload is sent once and that one written
      // during the put is kept for the next round.
      payload = std::move(pending_);
      pending_.reset();
    }
    putNow(*payload);
    if (dead_) return;
  }
}

}  // namespace rtm
