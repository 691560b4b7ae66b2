/*
 * Checks can_connect and is_online against real loopback sockets in three states: listening,
 * closed, and listening with a full accept queue. The listeners accept nothing by themselves, but
 * the kernel completes a handshake without them, so a connection found in the queue shows that a
 * probe reached that port. The is_online tests use that count to tell which targets were tried.
 * The last test only reads the default target list and connects nowhere.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "utils/network_utils.h"

namespace nubelia {
namespace {

// A listening socket on 127.0.0.1 with an ephemeral port; connections are left unaccepted.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, backlog) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    // The bind asked for port 0, so only getsockname can tell which port the kernel chose.
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Connections waiting in the accept queue, drained.
  int pending() {
    // In non-blocking mode accept fails once the queue is empty, which ends the loop instead of
    // hanging it. A second call counts only connections that came in after the first.
    int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    fcntl(fd_, F_SETFL, flags);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port with nothing listening: bound then closed.
int closed_port() {
  Listener l;
  return l.port();
}

// A listener that never completes a handshake: its accept queue is full, so the kernel
// drops further connection attempts and they run into the time-out.
struct Silent {
  // On Linux a backlog of 0 still lets one connection in, so four fillers are enough to fill the
  // queue.
  Listener listener{0};
  std::vector<int> fillers;
  Silent() {
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The socket is non-blocking, so this returns at once even for fillers that will never
      // connect. They stay open until the destructor, which keeps the queue full.
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    usleep(100000);
  }
  ~Silent() {
    for (int fd : fillers) close(fd);
  }
};

TEST(NetworkProbe, CanConnect) {
  Listener open;
  Silent silent;
  struct Case {
    const char* what;
    std::string host;
    int port;
    bool expected;
  } cases[] = {
      {"listener that answers", "127.0.0.1", open.port(), true},
      {"host name resolved first (localhost, as /etc/hosts names it)", "localhost", open.port(), true},
      {"refused", "127.0.0.1", closed_port(), false},
      {"listener that does not answer", "127.0.0.1", silent.listener.port(), false},
      {"name that does not resolve", "no-such-host.invalid", open.port(), false},
      {"port out of range", "127.0.0.1", 70000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(can_connect(c.host, c.port, 0.3), c.expected) << c.what;
}

TEST(NetworkProbe, FirstTargetAnsweringMakesOneConnectionOnly) {
  Listener first, second;
  EXPECT_TRUE(is_online(0.5, {{{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}}}));
  EXPECT_EQ(first.pending(), 1);
  EXPECT_EQ(second.pending(), 0);
}

TEST(NetworkProbe, SecondTargetTriedWhenFirstFails) {
  Listener second;
  EXPECT_TRUE(is_online(0.3, {{{"127.0.0.1", closed_port()}, {"127.0.0.1", second.port()}}}));
  EXPECT_EQ(second.pending(), 1);
  Silent silent;
  // Here the first target fails by time-out, where above it failed by refusal.
  EXPECT_TRUE(is_online(0.3, {{{"127.0.0.1", silent.listener.port()}, {"127.0.0.1", second.port()}}}));
}

TEST(NetworkProbe, NeitherTargetAnsweringIsOffline) {
  Silent silent;
  EXPECT_FALSE(is_online(0.3, {{{"127.0.0.1", closed_port()}, {"127.0.0.1", silent.listener.port()}}}));
}

TEST(NetworkProbe, DefaultTargetsArePublicResolversOnPort53) {
  ASSERT_EQ(kOnlineProbeTargets.size(), 2u);
  EXPECT_NE(kOnlineProbeTargets[0].host, kOnlineProbeTargets[1].host);
  for (const auto& t : kOnlineProbeTargets) EXPECT_EQ(t.port, 53);
}

}  // namespace
}  // namespace nubelia
