// Kept apart, and built without the precompiled header: the kernel's own tcp_info (with the
// acknowledged byte count) cannot share a file with the C library's older declaration,
// which the runtime's headers bring in.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "remote/net/tcp_drain.hpp"

namespace tavo::remote::net {

std::optional<DrainReading> tcp_drain(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel older than the counter fills less of the record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  const auto all = static_cast<std::uint64_t>(queued);
  // What the socket has not sent yet (a kernel older than the count: all of it counts as
  // waiting, as before it was told).
  const bool told = len >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes;
  const std::uint64_t unsent = told ? std::min<std::uint64_t>(info.tcpi_notsent_bytes, all) : all;
  DrainReading r{info.tcpi_bytes_acked, all, all - unsent};
  if (len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    r.received = info.tcpi_bytes_received;
  if (len >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt && info.tcpi_min_rtt != 0 &&
      info.tcpi_min_rtt != ~0u) {
    r.round_trip = std::chrono::microseconds(info.tcpi_rtt);
    r.least_round_trip = std::chrono::microseconds(info.tcpi_min_rtt);
  }
  return r;
}

}  // namespace tavo::remote::net
