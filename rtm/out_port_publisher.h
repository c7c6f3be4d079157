// Sender of one out-port connection. "flush" puts inside the writer's call; "new"
// keeps only the newest payload and pushes it from its own thread, so a slow peer
// delays nobody and older unsent payloads are skipped. Every put has a time-out
// (put_timeout_ms; 0: the program's call time-out): a put that times out loses its
// sample, but the connection stays (a cut or lossy link heals; said once when the
// peer stops answering and once when it answers again, with the samples lost); until
// a put succeeds again a "flush" connection pushes from its thread like "new", so a
// writer waits for a silent peer only once. A put
// that raises anything else marks the connection dead and reports it once through the
// on_dead callback. Samples that never reached the peer (timed out, refused, skipped
// by "new" or "periodic", handed to a dead connection) are counted.
#ifndef RTM_OUT_PORT_PUBLISHER_H
#define RTM_OUT_PORT_PUBLISHER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DataPort.hh"

namespace rtm {

class OutPortPublisher : public std::enable_shared_from_this<OutPortPublisher> {
 public:
  enum class Mode { Flush, New, Periodic };
  using DeadCallback = std::function<void(const std::string& connector_id)>;

  // push_rate_hz is used by Periodic only.
  OutPortPublisher(const std::string& connector_id, OpenRTM::InPortCdr_ptr consumer, Mode mode,
                   const std::string& port_name, DeadCallback on_dead, double push_rate_hz = 0,
                   unsigned long put_timeout_ms = defaultPutTimeoutMs());
  ~OutPortPublisher();
  OutPortPublisher(const OutPortPublisher&) = delete;
  OutPortPublisher& operator=(const OutPortPublisher&) = delete;

  // Starts the connection's thread ("new", "periodic"; "flush" while its peer is silent).
  void start();
  // Hands over one payload. false if the put failed or was handed to the thread
  // (flush), or the connection is dead.
  bool push(const std::shared_ptr<const OpenRTM::CdrData>& payload);
  // Ends the thread (joins it unless called from it).
  void stop();
  bool dead() const { return dead_; }
  // Samples handed over that never reached the peer.
  unsigned long lost() const { return lost_; }

  // A put waits this long for the peer: long enough for a few retransmissions on a
  // lossy link, short enough that a cut link holds up a writer only briefly.
  static constexpr unsigned long kDefaultPutTimeoutMs = 3000;
  // The program's call time-out (corba.client_call_timeout_ms; 0: none), told by the
  // manager when it starts the ORB; a put never waits longer than it by default.
  static void setProgramCallTimeoutMs(unsigned long ms);
  // kDefaultPutTimeoutMs, or the program's call time-out when that is shorter.
  static unsigned long defaultPutTimeoutMs();
  const std::string& connectorId() const { return connector_id_; }

 private:
  bool putNow(const OpenRTM::CdrData& payload);
  void loop();

  std::string connector_id_;
  OpenRTM::InPortCdr_var consumer_;
  Mode mode_;
  double push_rate_hz_;
  std::string port_name_;
  DeadCallback on_dead_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> reported_status_{false};
  std::atomic<unsigned long> lost_{0};
  // The peer stopped answering in time (a put timed out, none succeeded since), and
  // the lost count when it did.
  std::atomic<bool> outage_{false};
  unsigned long lost_before_outage_ = 0;
  unsigned long put_timeout_ms_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<const OpenRTM::CdrData> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rtm

#endif  // RTM_OUT_PORT_PUBLISHER_H
