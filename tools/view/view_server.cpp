/*
 * Serves the page, the map picture and the newest frame over HTTP, and pushes changes to browsers
 * as server-sent events. Publishing threads replace shared strings and raise version counters
 * under mutex_, then notify changed_. Each event stream runs streamOnce() repeatedly, compares its
 * own Client counters with the shared ones, builds its text under the lock and writes it after
 * releasing the lock. A stream starts with a hello event carrying the map and path, followed by
 * frame and map events. stop() raises stopping_ so that waiting streams end before the listening
 * thread is joined.
 */
#include "tools/view/view_server.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace movo::view {

namespace {

using Clock = std::chrono::steady_clock;
// An idle stream sends a comment this often, so a vanished browser is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// Threads for the page, the picture and the state beside the event streams.
constexpr int kSpareThreads = 4;

// Builds one server-sent event; the blank line at the end is what makes a browser deliver it. A
// line break inside data would cut the data field short.
std::string event(const char* name, const std::string& data) {
  std::string text;
  text.reserve(data.size() + 32);
  text += "event: ";
  text += name;
  text += "\ndata: ";
  text += data;  // JSON without line breaks
  text += "\n\n";
  return text;
}

}  // namespace

// What one stream has already sent, as the counter values at that time. A client joining after
// five frames starts with frameSeq 0, differs from 5, and so gets the newest frame after its
// hello.
struct ViewServer::Client {
  std::uint64_t frameSeq = 0;
  std::uint64_t mapVersion = 0;
  std::uint64_t pathVersion = 0;
  bool greeted = false;
  Clock::time_point lastFrame{};
};

ViewServer::ViewServer(std::string page) : page_(std::move(page)) {}

// Needed before the members go: destroying a std::thread that is still joinable terminates the
// program.
ViewServer::~ViewServer() { stop(); }

bool ViewServer::start(const ViewServerOptions& options, std::string* error) {
  // A second start while running succeeds without applying the new options.
  if (running_) return true;
  if (options.maxClients < 1 || options.maxClients > 64 || !(options.maxRateHz > 0.0) ||
      options.maxRateHz > 100.0 || options.port < 0 || options.port > 65535 ||
      options.writeTimeoutS < 1) {
    if (error)
      *error = "view server options out of range (clients 1..64, rate 0..100 Hz, port 0..65535)";
    return false;
  }
  // Stored before the listening thread exists, so the handlers can read options_ without the
  // mutex.
  options_ = options;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears the flag left by an earlier stop(); otherwise new streams would end right after their
    // hello.
    stopping_ = false;
  }
  server_ = std::make_unique<httplib::Server>();
  // An open event stream occupies a pool thread for its whole life. With 4 clients the pool has 8
  // threads, so full streams still leave 4 for other requests.
  const int threads = options.maxClients + kSpareThreads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(options.writeTimeoutS, 0);
  server_->set_keep_alive_max_count(20);
  server_->set_payload_max_length(4096);  // nothing here takes a request body

  server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(page_, "text/html; charset=utf-8");
  });
  server_->Get("/map.png", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<const std::string> png;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the pointer is copied under the lock. The bytes stay alive through it even if
      // setMap() swaps in another picture meanwhile.
      png = mapPng_;
    }
    if (!png) {
      res.status = 404;
      res.set_content("no map yet\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(*png, "image/png");
  });
  server_->Get("/state.json", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<const std::string> frame;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame = frame_;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(frame ? *frame : std::string("{}"), "application/json");
  });
  server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Counted here, released when the stream ends (the releaser runs in any case).
    if (clients_.fetch_add(1) >= options_.maxClients) {
      // No provider is installed on this path, so no releaser would give the slot back. With a
      // limit of 4, the fifth viewer reads 4 and is refused.
      clients_.fetch_sub(1);
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content("too many viewers\n", "text/plain");
      return;
    }
    // The provider outlives this handler and is called again and again, so the stream's state is
    // shared with the lambda instead of living on the stack.
    auto client = std::make_shared<Client>();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](std::size_t, httplib::DataSink& sink) { return streamOnce(*client, sink); },
        [this](bool) { clients_.fetch_sub(1); });
  });

  // Binding happens here and not on the thread, so a failure can be reported to the caller and
  // port() is known once start() returns.
  port_ = options.port == 0
              ? server_->bind_to_any_port(options.address)
              : (server_->bind_to_port(options.address, options.port) ? options.port : -1);
  if (port_ <= 0) {
    if (error) *error = "cannot listen on " + options.address + ":" + std::to_string(options.port);
    server_.reset();
    port_ = 0;
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void ViewServer::stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a stream between testing the flag and going to sleep cannot miss
    // the notification. Both waits in streamOnce() test it.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  // The server object must outlive the thread running inside it, hence the join before the reset.
  if (thread_.joinable()) thread_.join();
  server_.reset();
  running_ = false;
}

void ViewServer::setMap(std::string mapJson, std::string png) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mapJson_ = std::make_shared<const std::string>(std::move(mapJson));
    mapPng_ = std::make_shared<const std::string>(std::move(png));
    ++mapVersion_;
  }
  changed_.notify_all();
}

void ViewServer::publish(std::string frameJson, double estimateXM, double estimateYM) {
  auto frame = std::make_shared<const std::string>(std::move(frameJson));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = std::move(frame);
    ++frameSeq_;
    // A position that is not finite stays out of the path, but its frame is still published.
    if (std::isfinite(estimateXM) && std::isfinite(estimateYM)) {
      if (path_.size() >= 2 * kPathPointsMax) {
        // Every second point goes; the path keeps its shape at half the density.
        std::size_t out = 0;
        // Each step of 4 floats keeps one x, y pair of two. Writing in place works because out
        // never passes i: 20000 points become 10000, and the new one makes 10001.
        for (std::size_t i = 0; i + 1 < path_.size(); i += 4) {
          path_[out++] = path_[i];
          path_[out++] = path_[i + 1];
        }
        path_.resize(out);
      }
      path_.push_back(static_cast<float>(estimateXM));
      path_.push_back(static_cast<float>(estimateYM));
    }
  }
  changed_.notify_all();
}

void ViewServer::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path_.clear();
    frame_.reset();
    // Makes every open stream send a new hello with the emptied path. The map and frameSeq_ stay
    // as they are, and "/state.json" answers {} until the next publish().
    ++pathVersion_;
  }
  changed_.notify_all();
}

std::uint64_t ViewServer::published() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameSeq_;
}

// Called with mutex_ held.
std::string ViewServer::helloEvent(Client& client) {
  nlohmann::json hello;
  hello["maxRateHz"] = options_.maxRateHz;
  // Parsed so that the map nests as an object and not as a quoted string; it is null before
  // setMap(). Text that is not valid JSON would throw here.
  hello["map"] = mapJson_ ? nlohmann::json::parse(*mapJson_) : nlohmann::json();
  nlohmann::json path = nlohmann::json::array();
  for (std::size_t i = 0; i + 1 < path_.size(); i += 2) {
    path.push_back(
        {std::round(path_[i] * 1000.0) / 1000.0, std::round(path_[i + 1] * 1000.0) / 1000.0});
  }
  hello["path"] = std::move(path);
  // Marks the map and path as sent, but not the frame, which hello does not carry; a later call
  // sends it.
  client.mapVersion = mapVersion_;
  client.pathVersion = pathVersion_;
  client.greeted = true;
  return event("hello", hello.dump());
}

bool ViewServer::streamOnce(Client& client, httplib::DataSink& sink) {
  // At 20 Hz this is 50 ms.
  const auto minInterval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options_.maxRateHz));
  std::string text;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!client.greeted || client.pathVersion != pathVersion_) {
      text = helloEvent(client);
    } else {
      // The rate limit first, then the wait for something new.
      const Clock::time_point earliest = client.lastFrame + minInterval;
      // Only stopping_ ends this wait early. Frames published meanwhile replace each other, so the
      // client gets the latest one when the interval is over.
      changed_.wait_until(lock, earliest, [this] { return stopping_; });
      const bool fresh = changed_.wait_for(lock, kKeepAlive, [&] {
        return stopping_ || frameSeq_ != client.frameSeq || mapVersion_ != client.mapVersion ||
               pathVersion_ != client.pathVersion;
      });
      if (stopping_) return false;
      if (!fresh) {
        // A line starting with a colon is a comment that browsers ignore. Writing it lets a dead
        // connection fail, which ends the stream and frees its slot.
        text = ": idle\n\n";
      } else if (pathVersion_ != client.pathVersion) {
        // A reset came during the wait. The hello already holds the current map, so no separate
        // map event is needed.
        text = helloEvent(client);
      } else {
        if (mapVersion_ != client.mapVersion && mapJson_) {
          text += event("map", *mapJson_);
          client.mapVersion = mapVersion_;
        }
        if (frameSeq_ != client.frameSeq && frame_) {
          // The newest frame only: whatever came between is skipped for this client.
          text += event("frame", *frame_);
          client.frameSeq = frameSeq_;
          // Only frames move the rate limit; a hello or a map event does not delay the next frame.
          client.lastFrame = Clock::now();
        }
      }
    }
  }
  if (text.empty()) return true;
  // Blocks at most writeTimeoutS on a client that takes nothing; the publisher and
  // the other clients do not wait for it.
  return sink.write(text.data(), text.size());
}

}  // namespace movo::view
