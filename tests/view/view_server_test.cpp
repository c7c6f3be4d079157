// The view's HTTP server on loopback: what it serves, how many event streams it
// allows, and that a client which reads nothing neither holds up publish() nor the
// other clients.
#include "tools/view/view_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using movo::view::ViewServer;
using movo::view::ViewServerOptions;
using Clock = std::chrono::steady_clock;

// A plain TCP client: sends one request, reads what arrives when asked to.
class RawClient {
 public:
  RawClient(int port, const std::string& path, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connected_)
      connected_ =
          ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Reads until `until` appears in the text read so far or the time is up.
  const std::string& readUntil(const std::string& until, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (text_.find(until) == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return text_;
  }
  void clear() { text_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string text_;
};

std::string frameJson(int cycle, std::size_t padding = 0) {
  return "{\"cycle\":" + std::to_string(cycle) + ",\"pad\":\"" + std::string(padding, 'x') + "\"}";
}

class ViewServerTest : public ::testing::Test {
 protected:
  void start(ViewServerOptions options = {}) {
    std::string error;
    ASSERT_TRUE(server_.start(options, &error)) << error;
    ASSERT_GT(server_.port(), 0);
  }
  ViewServer server_{"<html>the page</html>"};
};

TEST_F(ViewServerTest, ServesItsPageItsDataAndNothingElse) {
  start();
  struct Case {
    std::string path, status, body;
  };
  server_.publish(frameJson(7), 1.0, 2.0);
  const Case cases[] = {
      {"/", "200", "<html>the page</html>"}, {"/state.json", "200", "\"cycle\":7"},
      {"/map.png", "404", "no map yet"},     {"/../../etc/passwd", "404", ""},
      {"/view_page.html", "404", ""},
  };
  for (const Case& c : cases) {
    RawClient client(server_.port(), c.path);
    ASSERT_TRUE(client.connected());
    const std::string& reply = client.readUntil(c.body.empty() ? "\r\n\r\n" : c.body, 3s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << c.path;
    EXPECT_NE(reply.find(c.body), std::string::npos) << c.path << ": " << reply;
  }
  server_.setMap("{\"width\":2}", std::string("\x89PNG", 4));
  RawClient map(server_.port(), "/map.png");
  EXPECT_NE(map.readUntil("PNG", 3s).find("image/png"), std::string::npos);
}

TEST_F(ViewServerTest, StreamsGreetThenSendTheNewestFrameAndAreBounded) {
  ViewServerOptions options;
  options.maxClients = 2;
  start(options);
  server_.publish(frameJson(1), 1.0, 1.0);
  server_.publish(frameJson(2), 2.0, 2.0);
  RawClient first(server_.port(), "/events");
  // The greeting carries the path so far, then the newest frame follows.
  const std::string& text = first.readUntil("\"cycle\":2", 3s);
  EXPECT_NE(text.find("event: hello"), std::string::npos) << text;
  EXPECT_NE(text.find("\"path\":[[1.0,1.0],[2.0,2.0]]"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"cycle\":1"), std::string::npos) << "older frames are not replayed";

  {
    RawClient second(server_.port(), "/events");
    ASSERT_NE(second.readUntil("event: hello", 3s).find("200 OK"), std::string::npos);
    EXPECT_TRUE(movo::test::waitFor([&] { return server_.clientCount() == 2; }, 3s));
    RawClient third(server_.port(), "/events");
    EXPECT_NE(third.readUntil("too many viewers", 3s).find("503"), std::string::npos);
  }
  // A stream that ended frees its place (noticed at its next write).
  server_.publish(frameJson(3), 3.0, 3.0);
  EXPECT_TRUE(movo::test::waitFor([&] { return server_.clientCount() == 1; }, 3s));
  RawClient fourth(server_.port(), "/events");
  EXPECT_NE(fourth.readUntil("event: hello", 3s).find("200 OK"), std::string::npos);
}

TEST_F(ViewServerTest, AClientThatReadsNothingHoldsUpNoOne) {
  ViewServerOptions options;
  options.writeTimeoutS = 2;
  start(options);
  // The frozen client's socket takes little, and it never reads.
  RawClient frozen(server_.port(), "/events", 4096);
  RawClient reader(server_.port(), "/events");
  ASSERT_TRUE(frozen.connected() && reader.connected());
  ASSERT_TRUE(movo::test::waitFor([&] { return server_.clientCount() == 2; }, 3s));
  // Frames of 200 kB fill the frozen socket's buffers after a few; publish() keeps
  // returning and the reading client gets the newest frames all the while.
  int cycle = 0;
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    server_.publish(frameJson(++cycle, 200000), 0.0, 0.0);
    std::this_thread::sleep_for(10ms);
    reader.readUntil("\n\n", 1ms);
  }
  reader.clear();
  server_.publish(frameJson(++cycle), 0.0, 0.0);
  EXPECT_NE(reader.readUntil("\"cycle\":" + std::to_string(cycle), 3s)
                .find("\"cycle\":" + std::to_string(cycle)),
            std::string::npos);
  EXPECT_GT(cycle, 100);
  // The frozen client is dropped after the write time-out.
  EXPECT_TRUE(movo::test::waitFor([&] { return server_.clientCount() == 1; }, 10s));
}

TEST_F(ViewServerTest, SendsAtMostMaxRateFramesASecond) {
  ViewServerOptions options;
  options.maxRateHz = 10.0;
  start(options);
  RawClient client(server_.port(), "/events");
  client.readUntil("event: hello", 3s);
  // 500 frames in about one second: the client gets at most 10 a second (+1 for the
  // start of the window), the last one among them.
  const auto startTime = Clock::now();
  for (int cycle = 1; cycle <= 500; ++cycle) {
    server_.publish(frameJson(cycle), 0.0, 0.0);
    std::this_thread::sleep_for(2ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - startTime).count();
  const std::string& text = client.readUntil("\"cycle\":500", 3s);
  std::size_t frames = 0;
  for (std::size_t at = text.find("event: frame"); at != std::string::npos;
       at = text.find("event: frame", at + 1))
    ++frames;
  EXPECT_NE(text.find("\"cycle\":500"), std::string::npos);
  EXPECT_LE(frames, static_cast<std::size_t>(seconds * 10.0) + 3) << seconds << " s";
  EXPECT_GE(frames, 2u);
}

TEST(ViewServerOptionsTest, RefusesOptionsOutOfRangeAndAnAddressItCannotBind) {
  struct Case {
    const char* what;
    ViewServerOptions options;
  };
  ViewServerOptions noClients, fast, elsewhere;
  noClients.maxClients = 0;
  fast.maxRateHz = 1000.0;
  elsewhere.address = "192.0.2.1";  // a documentation address no interface has
  for (const Case& c :
       {Case{"no clients", noClients}, Case{"rate", fast}, Case{"address", elsewhere}}) {
    ViewServer server("page");
    std::string error;
    EXPECT_FALSE(server.start(c.options, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
