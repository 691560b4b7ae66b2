/*
 * Tests reachability by opening a TCP connection and closing it again. The host becomes an IPv4
 * address, a non-blocking connect is started, and poll waits for its outcome up to a deadline. The
 * online check runs this on two targets in turn, so with both silent it can wait for the timeout
 * twice.
 */
#include "utils/network_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace nubelia {
namespace {

bool resolve_ipv4(const std::string& host, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The hints ask for IPv4, which makes the cast below valid; the first address found is used.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

bool can_connect(const std::string& host, int port, double timeout) {
  // Checked before the port is narrowed to 16 bits, where 65589 would become 53.
  if (port <= 0 || port > 65535 || !std::isfinite(timeout) || timeout < 0) return false;
  sockaddr_in addr;
  if (!resolve_ipv4(host, port, addr)) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so a signal does not extend the wait: with 3 s allowed and an interruption after
    // 1.2 s, poll resumes with 1800 ms.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A negative timeout would make poll wait forever.
      if (left < 0) left = 0;
      pollfd pfd{fd, POLLOUT, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        // A refused connection also wakes poll, so SO_ERROR has to tell success from failure.
        int err = 0;
        socklen_t len = sizeof err;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  close(fd);  // a failure to close changes nothing for the answer
  return connected;
}

bool is_online(double timeout, const std::array<ProbeTarget, 2>& targets) {
  if (can_connect(targets[0].host, targets[0].port, timeout)) return true;
  return can_connect(targets[1].host, targets[1].port, timeout);
}

bool is_online(double timeout) { return is_online(timeout, kOnlineProbeTargets); }

}  // namespace nubelia
