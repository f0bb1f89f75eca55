#include "remote/portmap/port_mapper.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unique_fd.hpp"
#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "diag/diag_log.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/net_profile/profile_store.hpp"
#include "remote/portmap/default_gateway.hpp"
#include "remote/portmap/nat_pmp.hpp"
#include "remote/portmap/upnp_igd.hpp"

namespace tavo::remote::portmap {

namespace ip = boost::asio::ip;
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kReleaseFirstWaitMs = 90;
constexpr int kSsdpReceiveMs = 160;
constexpr int kSsdpSearchMs = 180;
constexpr std::size_t kMaxGatewayCandidates = 2;
// A removal waits 90, 180, 360 then 720 ms for its answer: about 1.4 s per mapping.
constexpr int kReleaseTries = 4;

sockaddr_in sockaddr_of(const ip::address_v4& a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(a.to_uint());
  return s;
}

int udp_bound_to(const ip::address_v4& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = sockaddr_of(local, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Waits for a datagram until `deadline`; only those that `accept(source)` passes count.
template <class Accept>
std::optional<std::vector<std::uint8_t>> receive_from(int fd, Clock::time_point deadline, std::size_t max,
                                                      Accept accept) {
  std::vector<std::uint8_t> buf(max);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (!accept(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port))) continue;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

void send_to_gateway(int fd, const ip::address_v4& gateway, std::span<const std::uint8_t> request) {
  const sockaddr_in to = sockaddr_of(gateway, kNatPmpPort);
  (void)::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

/// The next datagram from `gateway`'s port 5351 before `deadline`.
std::optional<std::vector<std::uint8_t>> from_gateway(int fd, const ip::address_v4& gateway,
                                                      Clock::time_point deadline) {
  return receive_from(fd, deadline, 128,
                      [&](const ip::address_v4& a, std::uint16_t port) { return a == gateway && port == kNatPmpPort; });
}

/// One NAT-PMP or PCP exchange with `gateway`: the answer that comes from its port 5351
/// within `wait`.
std::optional<std::vector<std::uint8_t>> exchange(int fd, const ip::address_v4& gateway,
                                                  std::span<const std::uint8_t> request,
                                                  std::chrono::milliseconds wait) {
  send_to_gateway(fd, gateway, request);
  return from_gateway(fd, gateway, Clock::now() + wait);
}

// What the router may hold after a refresh, kept by the mapper so that it can take the
// mappings back when hosting stops: the router would otherwise forward the port for up to
// an hour to whatever listens on it next. A request whose answer never came may have been
// granted all the same, so it counts as held; one the router refused does not.
struct HeldMapping {
  std::string method;
  ip::address_v4 gateway;  // NAT-PMP and PCP
  ip::address_v4 local;
  std::uint16_t port = 0;
  bool udp = false, tcp = false;
  PcpNonce udp_nonce{}, tcp_nonce{};  // PCP removes a mapping only under its nonce
  std::optional<PrivateHttpUrl> description;  // UPnP
  std::optional<IgdControl> control;
};

struct Mapped {
  PortMapSnapshot snapshot;
  HeldMapping held;
};

std::optional<Mapped> try_nat_pmp(int fd, const ip::address_v4& gateway, std::uint16_t port,
                                  std::chrono::milliseconds wait) {
  const auto ext_answer = exchange(fd, gateway, encode_nat_pmp_external_ip_request(), wait);
  if (!ext_answer) return std::nullopt;
  const auto ext = parse_nat_pmp_external_ip_response(*ext_answer);
  if (!ext || !is_routable_wan_ipv4(*ext)) return std::nullopt;
  PortMapSnapshot s;
  HeldMapping held{.method = "nat-pmp", .gateway = gateway, .port = port};
  for (const MapProtocol p : {MapProtocol::udp, MapProtocol::tcp}) {
    const bool udp = p == MapProtocol::udp;
    const auto answer = exchange(fd, gateway, encode_nat_pmp_map_request(p, port), wait);
    const auto granted = answer ? parse_nat_pmp_map_response(*answer, p, port) : std::nullopt;
    (udp ? s.udp_external_port : s.tcp_external_port) = granted;
    (udp ? held.udp : held.tcp) = granted || !(answer && is_nat_pmp_map_answer(*answer, p, port));
  }
  if (!s.udp_external_port && !s.tcp_external_port) return std::nullopt;
  s.method = held.method;
  s.external_ipv4 = *ext;
  return Mapped{std::move(s), std::move(held)};
}

std::optional<Mapped> try_pcp(int fd, const ip::address_v4& gateway, std::uint16_t port,
                              const ip::address_v4& local, std::chrono::milliseconds wait) {
  PortMapSnapshot s;
  HeldMapping held{.method = "pcp", .gateway = gateway, .local = local, .port = port};
  std::optional<ip::address_v4> udp_ip, tcp_ip;
  for (const MapProtocol p : {MapProtocol::udp, MapProtocol::tcp}) {
    const auto nonce = random_array<12>();
    if (!nonce) return std::nullopt;
    const auto answer = exchange(fd, gateway, encode_pcp_map_request(p, port, local, *nonce), wait);
    const auto grant = answer ? parse_pcp_map_response(*answer, p, port, *nonce) : std::nullopt;
    const bool udp = p == MapProtocol::udp;
    (udp ? held.udp : held.tcp) = grant || !(answer && is_pcp_map_answer(*answer, p, port, *nonce));
    (udp ? held.udp_nonce : held.tcp_nonce) = *nonce;
    if (!grant) continue;
    (udp ? s.udp_external_port : s.tcp_external_port) = grant->external_port;
    (udp ? udp_ip : tcp_ip) = grant->external_ip;
  }
  if (!s.udp_external_port && !s.tcp_external_port) return std::nullopt;
  s.method = "pcp";
  s.external_ipv4 = udp_ip ? udp_ip : tcp_ip;
  return Mapped{std::move(s), std::move(held)};
}

std::optional<HttpAnswer> soap(const PrivateHttpUrl& at, const IgdControl& control, std::string_view action,
                               const std::string& body) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", soap_action_header(control.service_type, action)},
  };
  return tiny_lan_http_request(at.target, at.authority, "POST", control.path, headers, body);
}

std::optional<Mapped> try_upnp(const ip::address_v4& local, std::uint16_t port) {
  const auto gateway = default_gateway_v4();
  if (!gateway) return std::nullopt;
  UniqueFd fd(udp_bound_to(local));
  if (fd.get() < 0) return std::nullopt;
  const in_addr via{htonl(local.to_uint())};
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  const sockaddr_in ssdp = sockaddr_of(ip::make_address_v4(kSsdpAddress), kSsdpPort);
  for (const std::string_view st : kSsdpSearchTargets) {
    const std::string request = ssdp_search_request(st);
    (void)::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&ssdp), sizeof ssdp);
  }
  const auto search_end = Clock::now() + std::chrono::milliseconds(kSsdpSearchMs);
  std::optional<std::string> location;
  while (!location) {
    const auto deadline = std::min(search_end, Clock::now() + std::chrono::milliseconds(kSsdpReceiveMs));
    const auto answer = receive_from(fd.get(), deadline, 2048, [&](const ip::address_v4& a, std::uint16_t) {
      return net::is_private_ipv4(a) && a == *gateway;
    });
    if (!answer) return std::nullopt;
    location = ssdp_location(*answer);
  }
  const auto description_url = parse_http_url_private_v4(*location);
  if (!description_url) return std::nullopt;
  const auto description = tiny_lan_http_request(description_url->target, description_url->authority, "GET",
                                                  description_url->path, {}, "");
  if (!description || description->status != 200) return std::nullopt;
  const auto control = find_igd_control(description->body, description_url->path);
  if (!control) return std::nullopt;

  const auto ext_answer = soap(*description_url, *control, "GetExternalIPAddress",
                               soap_get_external_ip_body(control->service_type));
  if (!ext_answer || ext_answer->status != 200) return std::nullopt;
  const auto ext_text = extract_xml_tag_value(ext_answer->body, "NewExternalIPAddress");
  if (!ext_text) return std::nullopt;
  boost::system::error_code ec;
  const auto ext = ip::make_address_v4(*ext_text, ec);
  if (ec || !is_routable_wan_ipv4(ext)) return std::nullopt;

  PortMapSnapshot s;
  HeldMapping held{.method = "upnp-igd", .local = local, .port = port};
  for (const auto [protocol, slot, kept] : {std::tuple{"UDP", &s.udp_external_port, &held.udp},
                                            std::tuple{"TCP", &s.tcp_external_port, &held.tcp}}) {
    const auto answer = soap(*description_url, *control, "AddPortMapping",
                             soap_add_port_mapping_body(control->service_type, port, protocol, local));
    if (answer && answer->status >= 200 && answer->status <= 299) *slot = port;
    *kept = slot->has_value() || !answer;
  }
  if (!s.udp_external_port && !s.tcp_external_port) return std::nullopt;
  s.method = held.method;
  s.external_ipv4 = ext;
  held.description = *description_url;
  held.control = *control;
  return Mapped{std::move(s), std::move(held)};
}

std::vector<ip::address_v4> private_lan_addresses() {
  std::vector<ip::address_v4> out;
  for (const auto& a : net::detect_local_lan_ips()) {
    if (a.is_v4() && net::is_private_ipv4(a.to_v4())) out.push_back(a.to_v4());
  }
  return out;
}

std::vector<ip::address_v4> gateway_candidates(const std::vector<ip::address_v4>& lan) {
  std::vector<ip::address_v4> out;
  for (const auto& a : lan) {
    for (const std::uint32_t last : {1u, 254u}) {
      const ip::address_v4 g((a.to_uint() & 0xFFFFFF00u) | last);
      if (g == a || std::find(out.begin(), out.end(), g) != out.end()) continue;
      out.push_back(g);
    }
  }
  if (out.size() > kMaxGatewayCandidates) out.resize(kMaxGatewayCandidates);
  return out;
}

std::optional<Mapped> map_once(std::uint16_t port, const PortMapWaits& waits) {
  const auto lan = private_lan_addresses();
  if (lan.empty()) return std::nullopt;
  const ip::address_v4 local = lan.front();
  for (const auto& gateway : gateway_candidates(lan)) {
    UniqueFd fd(udp_bound_to(local));
    if (fd.get() < 0) continue;
    if (auto m = try_nat_pmp(fd.get(), gateway, port, waits.exchange)) {
      m->held.local = local;
      return m;
    }
    if (auto s = try_pcp(fd.get(), gateway, port, local, waits.exchange)) return s;
  }
  return try_upnp(local, port);
}

/// Sends `request` until the gateway answers it (`answers` says which datagram does),
/// waiting twice as long each time; whether it answered.
template <class Answers>
bool removal_answered(int fd, const ip::address_v4& gateway, std::span<const std::uint8_t> request,
                      Answers answers) {
  for (int i = 0, wait_ms = kReleaseFirstWaitMs; i < kReleaseTries; ++i, wait_ms *= 2) {
    send_to_gateway(fd, gateway, request);
    // A late answer to an earlier send answers this one as well.
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (const auto d = from_gateway(fd, gateway, deadline)) {
      if (answers(*d)) return true;
    }
  }
  return false;
}

// Asks the router to drop what `held` names, each request again while unanswered (a lost
// datagram would leave the port open for an hour); returns what the router never answered
// about and so may still forward.
HeldMapping release_mapping(HeldMapping held) {
  if (held.method == "upnp-igd") {
    if (!held.description || !held.control) return held;
    for (const auto [protocol, kept] : {std::pair{"UDP", &held.udp}, std::pair{"TCP", &held.tcp}}) {
      for (int i = 0; *kept && i < kReleaseTries; ++i) {
        // Any answer settles it: "no such entry" as well as success.
        *kept = !soap(*held.description, *held.control, "DeletePortMapping",
                      soap_delete_port_mapping_body(held.control->service_type, held.port, protocol));
      }
    }
    return held;
  }
  UniqueFd fd(udp_bound_to(held.local));  // the router knows its clients by their address
  if (fd.get() < 0) return held;
  for (const MapProtocol p : {MapProtocol::udp, MapProtocol::tcp}) {
    const bool udp = p == MapProtocol::udp;
    bool& kept = udp ? held.udp : held.tcp;
    if (!kept) continue;
    if (held.method == "pcp") {
      const PcpNonce& nonce = udp ? held.udp_nonce : held.tcp_nonce;
      kept = !removal_answered(fd.get(), held.gateway, encode_pcp_map_request(p, held.port, held.local, nonce, 0),
                               [&](auto d) { return is_pcp_map_answer(d, p, held.port, nonce); });
    } else {
      kept = !removal_answered(fd.get(), held.gateway, encode_nat_pmp_unmap_request(p, held.port),
                               [&](auto d) { return is_nat_pmp_map_answer(d, p, held.port); });
    }
  }
  return held;
}

/// After a release: the snapshot keeps only what the router may still forward, so that it
/// never claims a port closed that the router never confirmed closing.
void keep_unreleased(PortMapState& state, const std::optional<HeldMapping>& still) {
  state.keep_only(still && still->udp, still && still->tcp);
}

std::optional<Mapped> refresh_keeping(std::uint16_t port, const net_profile::NetProfileStore& profile,
                                      PortMapState& state, const PortMapWaits& waits = {}) {
  if (port == 0 || !profile.active().enable_upnp_portmap) {
    state.clear();
    return std::nullopt;
  }
  auto m = map_once(port, waits);
  if (!m) return std::nullopt;
  m->snapshot.updated_at = Clock::now();
  state.store(m->snapshot);
  return m;
}

}  // namespace

std::vector<std::string> PortMapSnapshot::advertised_wan_addrs() const {
  std::vector<std::string> out;
  if (!external_ipv4 || !is_routable_wan_ipv4(*external_ipv4)) return out;
  const std::string addr = external_ipv4->to_string();
  if (tcp_external_port && *tcp_external_port != 0) out.push_back(addr + ":" + std::to_string(*tcp_external_port));
  if (udp_external_port && *udp_external_port != 0) {
    std::string udp = "udp://" + addr + ":" + std::to_string(*udp_external_port);
    if (std::find(out.begin(), out.end(), udp) == out.end()) out.push_back(std::move(udp));
  }
  return out;
}

bool PortMapSnapshot::is_current(Clock::time_point now) const {
  return updated_at && now - *updated_at < kPortMapSnapshotLife;
}

std::optional<PortMapSnapshot> refresh_router_port_mapping_blocking(std::uint16_t port,
                                                                    const net_profile::NetProfileStore& profile,
                                                                    PortMapState& state, const PortMapWaits& waits) {
  auto m = refresh_keeping(port, profile, state, waits);
  if (!m) return std::nullopt;
  return std::move(m->snapshot);
}

std::vector<std::string> PortMapState::wan_addrs() const {
  if (!net_profile::active_network_profile().enable_upnp_portmap) return {};
  std::shared_lock lock(lock_);
  if (!snapshot_.is_current(Clock::now())) return {};
  return snapshot_.advertised_wan_addrs();
}

std::optional<ip::address_v4> PortMapState::external_ipv4() const {
  if (!net_profile::active_network_profile().enable_upnp_portmap) return std::nullopt;
  std::shared_lock lock(lock_);
  if (!snapshot_.is_current(Clock::now()) || !snapshot_.external_ipv4 ||
      !is_routable_wan_ipv4(*snapshot_.external_ipv4)) {
    return std::nullopt;
  }
  return snapshot_.external_ipv4;
}

void PortMapState::clear() {
  std::unique_lock lock(lock_);
  snapshot_ = PortMapSnapshot{};
}

void PortMapState::store(PortMapSnapshot snapshot) {
  std::unique_lock lock(lock_);
  snapshot_ = std::move(snapshot);
}

void PortMapState::keep_only(bool udp, bool tcp) {
  std::unique_lock lock(lock_);
  if (!udp) snapshot_.udp_external_port.reset();
  if (!tcp) snapshot_.tcp_external_port.reset();
  if (!snapshot_.udp_external_port && !snapshot_.tcp_external_port) snapshot_ = PortMapSnapshot{};
}

namespace {

// Leaves in `held` what the router did not answer about, and says so in the log.
asio::awaitable<void> release_held(std::optional<HeldMapping>& held) {
  if (!held) co_return;
  held = co_await run_blocking([h = *held] { return release_mapping(h); });
  if (!held->udp && !held->tcp) {
    held.reset();
    co_return;
  }
  diag::record_diag(diag::DiagLevel::warn, "portmap",
                    "the router did not answer the removal of the host port's mapping (" + held->method +
                        "); it may forward the port until its lease ends");
}

// On its own strand: the waker lives there. What the router granted is taken back when
// hosting stops, or when the profile switches mapping off.
asio::awaitable<void> mapper_loop(std::uint16_t port, std::shared_ptr<WatchFlag> shutdown,
                                  std::shared_ptr<const net_profile::NetProfileStore> profile,
                                  std::shared_ptr<PortMapState> state) {
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  const auto subscription = shutdown->subscribe(waker);
  std::optional<HeldMapping> held;
  while (!shutdown->value()) {
    auto refreshed = co_await run_blocking([port, profile, state] { return refresh_keeping(port, *profile, *state); });
    if (refreshed) {
      held = std::move(refreshed->held);
    } else if (!profile->active().enable_upnp_portmap) {
      co_await release_held(held);
    }
    if (shutdown->value()) break;
    // The next refresh comes after the period, or at once on a change notice.
    (void)co_await waker->wait_until(Clock::now() + kPortMapRefreshPeriod);
  }
  if (held) {
    co_await release_held(held);
    keep_unreleased(*state, held);  // what was taken back is advertised no more
  }
}

}  // namespace

asio::awaitable<void> run_router_port_mapper(std::uint16_t port, std::shared_ptr<WatchFlag> shutdown,
                                             std::shared_ptr<const net_profile::NetProfileStore> profile,
                                             std::shared_ptr<PortMapState> state) {
  if (port == 0) co_return;
  co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                          mapper_loop(port, std::move(shutdown), std::move(profile), std::move(state)),
                          asio::use_awaitable);
}

void spawn_router_port_mapper(std::uint16_t port, std::shared_ptr<WatchFlag> shutdown,
                              std::shared_ptr<const net_profile::NetProfileStore> profile,
                              std::shared_ptr<PortMapState> state) {
  if (port == 0) return;
  spawn_detached("tavo-portmap",
                 run_router_port_mapper(port, std::move(shutdown), std::move(profile), std::move(state)));
}

}  // namespace tavo::remote::portmap
