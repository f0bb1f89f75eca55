#include "remote/discovery/lan_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::discovery {

namespace ip = boost::asio::ip;
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

void set_int_option(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

/// Hands a bound native socket to the runtime; closes it on failure.
std::optional<udp::socket> adopt(const asio::any_io_executor& ex, int fd) {
  boost::system::error_code ec;
  udp::socket s(ex);
  s.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  s.non_blocking(true, ec);
  return s;
}

int bound_v4_socket(const ip::address_v4& addr, std::uint16_t port, bool reuse,
                    std::optional<std::uint32_t> if_index, bool tie) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (reuse) {
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  }
  set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1);
  if (tie) net::bind_ipv4_socket_to_interface(fd, if_index);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr.to_uint());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A broadcast-capable socket on port 0 of the chosen interface, tied to it.
std::optional<udp::socket> probe_socket_on(const asio::any_io_executor& ex,
                                           const std::optional<net::InterfaceBind>& choice) {
  if (!choice) return std::nullopt;
  const int fd = bound_v4_socket(choice->addr, 0, false, choice->if_index, true);
  if (fd < 0) return std::nullopt;
  return adopt(ex, fd);
}

}  // namespace

std::optional<udp::socket> bind_physical_lan_probe_udp(const asio::any_io_executor& ex,
                                                       std::optional<ip::address_v4> dest) {
  if (!dest) return bind_physical_lan_probe_udp(ex, dest, net::read_local_interfaces());
  return probe_socket_on(ex, net::find_local_physical_lan_bind_v4(*dest));
}

std::optional<udp::socket> bind_physical_lan_probe_udp(const asio::any_io_executor& ex,
                                                       std::optional<ip::address_v4> dest,
                                                       const net::LocalInterfaces& interfaces) {
  if (!dest) {
    for (const auto& a : interfaces.lan_ips) {
      if (a.is_v4() && (a.to_v4().to_uint() >> 24) != 127) {
        dest = a.to_v4();
        break;
      }
    }
    if (!dest) return std::nullopt;
  }
  return probe_socket_on(ex, net::find_local_physical_lan_bind_v4(interfaces.ipv4, *dest));
}

std::optional<udp::socket> bind_reusable_lan_udp_listener(const asio::any_io_executor& ex,
                                                          std::uint16_t port) {
  const std::uint16_t next = port == 0xFFFF ? port : static_cast<std::uint16_t>(port + 1);
  for (std::uint16_t p : {port, next}) {
    const int fd = bound_v4_socket(ip::address_v4::any(), p, true, std::nullopt, false);
    if (fd < 0) continue;
    if (auto s = adopt(ex, fd)) return s;
  }
  return std::nullopt;
}

}  // namespace tavo::remote::discovery
