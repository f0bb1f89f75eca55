#pragma once
// One discovery probe to a responder on loopback, as a controller's scan sends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json/read_record.hpp"
#include "proto/records/discovery_beacon.hpp"

namespace tavo::test {

/// Asks the discovery responder on loopback `port` for its beacon (one probe, 3 s bound).
inline std::optional<proto::records::LanDiscoveryBeacon> probe_beacon(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string probe = "TAVO_REMOTE_DISCOVER_V1";
  std::optional<proto::records::LanDiscoveryBeacon> out;
  if (::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (auto b = tavo::json::read_json<proto::records::LanDiscoveryBeacon>(std::string_view(buf, n))) out = *b;
      }
    }
  }
  ::close(fd);
  return out;
}

/// Probes again until a beacon comes or `limit` passes, as a controller's scan repeats
/// its probe: a responder that is still binding its port misses the first ones.
inline std::optional<proto::records::LanDiscoveryBeacon> probe_beacon_until(std::uint16_t port,
                                                                            std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto beacon = probe_beacon(port)) return beacon;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tavo::test
