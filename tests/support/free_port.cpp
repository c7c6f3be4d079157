/*
 * Picks a loopback TCP port that is free at the moment and tests whether a port accepts
 * connections. The probing socket is closed before the number is returned, so nothing reserves the
 * port for the caller.
 */
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace movo::test {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}
}  // namespace

int findFreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("findFreeTcpPort: socket() failed");
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port into
  // `address`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("findFreeTcpPort: bind() failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool isTcpPortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  // A refused connection means that nobody listens; an accepted one is closed again without
  // sending data.
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return open;
}

}  // namespace movo::test
