// What a page sends on the loopback frame socket once its upgrade is admitted, read as the
// connection reads it: client frames (masked or not, fragmented, any opcode, any size)
// whose first message is the authentication and whose later binary messages are video
// acknowledgements and input for the host.
// Checks: nothing crashes; the first message admits only with the ticket that was issued,
// and to its host; every message relayed to the host is a well-formed acknowledgement or
// input packet (the input packet reads back to the same bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proto/wire/input.hpp"
#include "proto/wire/video.hpp"
#include "remote/frame_ws/frame_session.hpp"
#include "remote/ws/frame.hpp"

using namespace tavo;
using namespace tavo::remote::frame_ws;

namespace {

class RecordingLink : public MediaLink {
 public:
  std::vector<std::vector<std::uint8_t>> sent;
  bool is_connected() const override { return true; }
  bool try_send_udp_ctrl_now(std::span<const std::uint8_t>) override { return false; }
  bool queue_binary(std::vector<std::uint8_t> bytes) override {
    sent.push_back(std::move(bytes));
    return true;
  }
};

class Client : public FrameWsClient {
 public:
  bool is_connected() const override { return true; }
  Notifier::Subscription subscribe_disconnect(const std::shared_ptr<Waker>& w) override { return down_.subscribe(w); }
  bool is_stream_subscribed() const override { return true; }
  ClientMedia& media() override { return media_; }
  MediaLink& link() override { return link_; }
  RecordingLink link_;

 private:
  Notifier down_;
  ClientMedia media_{std::make_shared<LatestRemoteFrameStore>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameWsTicketStore tickets;
  const std::string issued = tickets.issue("host-a");
  Client client;
  remote::ws::WsReadBuffer buffer;
  buffer.append({data, size});
  remote::ws::WsFragmentState fragments;
  const remote::ws::WsLimits limits{kClientFramePayloadMax, kClientFramePayloadMax};
  bool first = true;
  for (;;) {
    auto parsed = remote::ws::try_pop_ws_frame_stateful(buffer, fragments, limits);
    if (!parsed || !*parsed) break;  // malformed (the page is closed) or incomplete
    const remote::ws::WsFrame& f = **parsed;
    if (first) {
      first = false;
      const auto host = host_of_auth_message(f, tickets);
      if (host && (*host != "host-a" || f.payload.find(issued) == std::string::npos)) std::abort();
      if (tickets.consume(issued) && host) std::abort();  // an admitted ticket is used up
      continue;
    }
    if (f.kind == remote::ws::WsFrameKind::binary) relay_page_binary(client, f.bytes());
  }
  for (const auto& m : client.link_.sent) {
    if (m.empty()) std::abort();
    if (m[0] == 0x11) {
      if (!proto::wire::VideoFrameAck::decode(m)) std::abort();
      continue;
    }
    const auto packet = proto::wire::TrpInputPacket::decode(m);
    if (!packet) std::abort();
    std::vector<std::uint8_t> again(proto::wire::TrpInputPacket::encoded_size(*packet));
    if (proto::wire::TrpInputPacket::encode(*packet, again).value_or(0) != again.size() || again != m) std::abort();
  }
  return 0;
}
