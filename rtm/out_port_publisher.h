// Sender of one out-port connection. "flush" puts inside the writer's call; "new"
// keeps only the newest payload and pushes it from its own thread, so a slow peer
// delays nobody and older unsent payloads are skipped. A put that raises marks the
// connection dead and reports it once through the on_dead callback.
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
                   const std::string& port_name, DeadCallback on_dead, double push_rate_hz = 0);
  ~OutPortPublisher();
  OutPortPublisher(const OutPortPublisher&) = delete;
  OutPortPublisher& operator=(const OutPortPublisher&) = delete;

  // Starts the thread of a "new" publisher.
  void start();
  // Hands over one payload. false if the put failed (flush) or the connection is dead.
  bool push(const std::shared_ptr<const OpenRTM::CdrData>& payload);
  // Ends the thread (joins it unless called from it).
  void stop();
  bool dead() const { return dead_; }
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

  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<const OpenRTM::CdrData> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rtm

#endif  // RTM_OUT_PORT_PUBLISHER_H
