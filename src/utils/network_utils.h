#pragma once
// Connectivity probe used before talking to AEAT: a plain TCP connect to public DNS
// resolvers, nothing sent or received.
#include <array>
#include <string>

namespace nubelia {

struct ProbeTarget {
  std::string host;
  int port = 53;
};

// Two resolvers of different operators, tried in this order (Cloudflare, then Google).
inline const std::array<ProbeTarget, 2> kOnlineProbeTargets{{{"1.1.1.1", 53}, {"8.8.8.8", 53}}};

// True when an IPv4 TCP connection to host:port completes within `timeout` seconds.
// Every failure (time-out, refusal, unresolvable name) is false; nothing is thrown.
bool can_connect(const std::string& host, int port, double timeout);

// True as soon as one target answers; the second is tried only when the first fails.
bool is_online(double timeout = 3.0);
bool is_online(double timeout, const std::array<ProbeTarget, 2>& targets);

}  // namespace nubelia
