// The view's HTTP server: one page, the map picture, the newest frame as JSON, and a
// stream of frames as server-sent events ("/events").
//
// Frames are JSON texts made by the caller (see view_frame.h). The server keeps only
// the newest frame and the estimated path; every event client has a thread of the
// server's pool that sends the newest frame it has not seen, at most maxRateHz times a
// second. A client that reads slowly, or not at all, misses frames (the page counts
// the gaps in the cycle numbers); nothing is queued for it, and publish() never
// waits for a client. A client whose socket takes no data for writeTimeoutS seconds is
// dropped. At most maxClients event streams run at once; more get 503.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class DataSink;
}  // namespace httplib

namespace movo::view {

struct ViewServerOptions {
  std::string address = "127.0.0.1";  // loopback unless configured otherwise
  int port = 0;                       // 0: a free port chosen by the kernel
  int maxClients = 4;                 // event streams at once
  double maxRateHz = 20.0;            // frames per second and client, at most
  int writeTimeoutS = 5;              // a client that takes nothing this long is dropped
};

class ViewServer {
 public:
  // page: the HTML served at "/".
  explicit ViewServer(std::string page);
  ~ViewServer();  // stop()
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // Binds and starts serving on a thread of its own. False (and *error says why) when
  // the address cannot be bound or the options are out of range.
  bool start(const ViewServerOptions& options, std::string* error);
  // Ends every stream and the server; returns when its threads are done.
  void stop();
  bool running() const { return running_; }
  int port() const { return port_; }

  // The map: its description as a JSON object (width, height, cell size) and the
  // picture as PNG bytes. Clients that are connected get it too.
  void setMap(std::string mapJson, std::string png);
  // A new frame (a JSON object) and the estimate it shows (map frame, m), which is
  // appended to the path. Returns at once.
  void publish(std::string frameJson, double estimateXM, double estimateYM);
  // Forgets the path and the newest frame (a new activation).
  void reset();

  int clientCount() const { return clients_; }
  // Frames published since start.
  std::uint64_t published() const;

  // Most path points kept; beyond that every second point is dropped.
  static constexpr std::size_t kPathPointsMax = 20000;

 private:
  struct Client;
  // One call of the event stream's content provider: waits for something new and
  // writes it. False ends the stream.
  bool streamOnce(Client& client, httplib::DataSink& sink);
  std::string helloEvent(Client& client);

  std::string page_;
  ViewServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> clients_{0};
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t frameSeq_ = 0;
  std::shared_ptr<const std::string> frame_;
  std::uint64_t mapVersion_ = 0;
  std::shared_ptr<const std::string> mapJson_;
  std::shared_ptr<const std::string> mapPng_;
  std::uint64_t pathVersion_ = 0;  // changes on reset
  std::vector<float> path_;        // x, y, x, y, ... (m)
};

}  // namespace movo::view
