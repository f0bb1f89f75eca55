// What a controller can send a host before it is admitted: request texts over an E2EE
// channel whose secrets it does not know, and reconnect-ticket presentations. Nothing of
// that may crash the host, and nothing may admit the controller: no request beyond the
// two authentication requests reaches a handler, and a ticket is accepted only as it was
// issued (the same text, up to case and the blanks around its parts, as far as it is read).
//
// The first byte picks the mode and the host's settings; the rest is the input:
// - requests: lines, each read for its request id and routed as the session does;
// - ticket: the bytes as a presentation, or (odd second byte) spliced into a genuine
//   presentation, checked for the controller and channel the genuine one was made for.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "proto/messages/request_reader.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/server/auth.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/server/session_state.hpp"
#include "support/host_fake_backend.hpp"

namespace srv = tavo::remote::server;

namespace {

constexpr std::string_view kHost = "host-preauth-fuzz";
constexpr std::uint64_t kNow = 1'700'000'000;

tavo::remote::e2ee::TranscriptId transcript() {
  tavo::remote::e2ee::TranscriptId t{};
  t.fill(0x42);
  return t;
}

void fuzz_requests(std::uint8_t settings, std::string_view input) {
  static boost::asio::io_context io;
  auto backend = std::make_shared<tavo::test::FakeHostBackend>();
  backend->identity.host_id = std::string(kHost);
  backend->requires_verification = true;
  if (settings & 1) backend->pin = "482913";
  backend->manual_approval = (settings & 2) != 0;

  srv::HostSessionState s;
  s.session_id = "trps_fuzz";
  s.services = backend;
  s.guard = backend->auth_guard();
  s.options = std::make_shared<const srv::HostServerOptions>();
  s.admission = srv::AdmissionControl::create(srv::PreAuthLimits{});
  s.waker = tavo::Waker::create(boost::asio::make_strand(io));
  s.peer_ip = boost::asio::ip::make_address("192.168.1.9");
  s.lan_peer = (settings & 4) != 0;
  if (!(settings & 8)) s.transcript_id = transcript();

  while (!input.empty()) {
    const auto end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    (void)tavo::proto::messages::read_req_id(line);
    auto routed = srv::route_request(line, s);
    // Only an admitted session hands requests on; nothing here can be admitted.
    if (s.authenticated || !std::holds_alternative<srv::RequestOutcome>(routed)) std::abort();
    if (std::get<srv::RequestOutcome>(routed).close_after) break;
  }
  s.pending_auth.reset();
}

std::string normalized(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

void fuzz_ticket(std::string_view input) {
  static const std::string key(64, 'd');
  static const std::string ticket = *srv::issue_host_reconnect_ticket(kHost, std::nullopt, key, kNow);
  static const std::string genuine =
      ticket + ":" + tavo::remote::e2ee::compute_pin_channel_binding(transcript(), ticket);
  // A binding carries two proofs, "{exact}:{normalised}"; a ticket is checked against the
  // exact one, and what follows it is not read.
  static const std::string checked = genuine.substr(0, genuine.find(':', ticket.size() + 1));
  std::string presented(input);
  if (!input.empty() && (input.front() & 1)) {
    const std::size_t at = input.size() > 1 ? static_cast<std::uint8_t>(input[1]) % (genuine.size() + 1) : 0;
    const std::size_t cut = input.size() > 2 ? static_cast<std::uint8_t>(input[2]) % 8 : 0;
    presented = genuine;
    presented.replace(at, std::min(cut, genuine.size() - at), input.substr(std::min<std::size_t>(3, input.size())));
  }
  if (!srv::verify_host_reconnect_ticket(kHost, std::nullopt, key, presented, transcript(), kNow + 1))
    return;
  // Accepted: the presentation is the genuine one up to its exact proof, give or take case
  // and blanks.
  const std::string got = normalized(presented), want = normalized(checked);
  if (!got.starts_with(want) || (got.size() > want.size() && got[want.size()] != ':')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80)
    fuzz_ticket(input);
  else
    fuzz_requests(data[0], input);
  return 0;
}
