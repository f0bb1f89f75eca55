// Every reader of UDP datagrams: the fast-path opener, the session-id peek, NACKs, the
// reliable-stream packet reader, edge echo replies, relay URLs, hole-punch address lists,
// and the video reassembler fed a whole script of datagrams (as a key holder could send
// them) on a synthetic clock.
//
// Input: one mode byte, then
//   mode even: one datagram for the single readers;
//   mode odd:  records of kind (1), milliseconds to advance (1), length (2, LE), payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/udp/datagram.hpp"
#include "remote/udp_fast/reassembler.hpp"
#include "remote/udp_fast/relay_leg.hpp"
#include "remote/udp_fast/video.hpp"
#include "remote/udp_fast/wan_discovery.hpp"
#include "remote/udp_stream/packets.hpp"

using namespace tavo::remote;
using namespace tavo::remote::udp_fast;
using namespace tavo::remote::udp;

namespace {

// Little-endian, with bytes past the end read as zero: 01 02 03 at the end of d gives 0x030201,
// and an offset beyond the end gives 0. Callers therefore need no length check.
std::uint64_t u64_at(std::span<const std::uint8_t> d, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && at + i < d.size(); ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

void single(std::span<const std::uint8_t> d) {
  // Built on the first call and shared by all later inputs of the process.
  static auto cipher = *TrpUdpCipher::create(UdpSessionKey{});
  if (auto id = peek_datagram_session_id(d); id && d.size() < kSealOverhead) __builtin_trap();
  std::vector<std::uint8_t> copy(d.begin(), d.end());
  for (std::uint8_t dir : {kDirToHost, kDirToController}) {
    if (auto o = cipher->open_datagram_in_place_detailed(dir, copy)) {
      if (o->plaintext.size() + kSealOverhead != copy.size()) __builtin_trap();
    }
    // Opening works in place and may have changed the copy, so the second direction needs the
    // original bytes again.
    copy.assign(d.begin(), d.end());
  }
  if (auto n = decode_video_nack_payload(d)) {
    if (n->indices.empty() || n->indices.size() > kMaxNackIndices) __builtin_trap();
  }
  // Taken from the datagram's own bytes 4 to 11, so that readers comparing an id at that offset
  // get past the comparison and into the rest of the parse.
  const std::uint64_t id = u64_at(d, 4);
  for (std::uint8_t dir : {udp_stream::kDirConnecting, udp_stream::kDirAccepting}) {
    if (auto ev = udp_stream::parse_inbound_seg_event(d, dir, id)) {
      if (auto* data = std::get_if<udp_stream::DataSeg>(&*ev)) {
        if (data->payload.empty() || data->payload.size() > udp_stream::kMaxRecvPayload) __builtin_trap();
      }
    }
  }
  (void)parse_edge_echo_response(d, id);
  // Setting the low bit keeps the port from being zero: an id of 0 gives port 1.
  const UdpEndpoint observed(boost::asio::ip::make_address_v4("203.0.113.9"), static_cast<std::uint16_t>(id | 1));
  if (auto reply = build_edge_echo_response(d, observed)) {
    auto back = parse_edge_echo_response(*reply, id);
    // The reply must carry back the request's tag from bytes 12 to 19 and the observed endpoint,
    // under the same id.
    if (!back || back->echo_tag != u64_at(d, 12) || back->observed != observed) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  if (auto info = parse_relay_ws_info(text)) {
    if (info->sid.empty()) __builtin_trap();
  }
  // The controller's announced addresses, one a line.
  std::vector<std::string> texts;
  // find gives npos on the last line, which min turns into the text's end; start then passes the
  // size and the loop stops. Empty lines are kept, so an empty text still gives one entry.
  for (std::size_t start = 0; start <= text.size() && texts.size() < 16;) {
    const auto end = std::min(text.find('\n', start), text.size());
    texts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& t : build_punch_targets(texts)) {
    if (t.port() == 0 || t.address().is_loopback()) __builtin_trap();
  }
}

void script(std::span<const std::uint8_t> d) {
  UdpVideoReassembler r;
  // Only the starting point is real time; after that the clock moves by 0 to 255 ms a record, so
  // the intervals depend on the input alone.
  auto now = SteadyClock::now();
  std::size_t at = 0, records = 0;
  while (at + 4 <= d.size() && records++ < 4096) {
    const std::uint8_t k = d[at];
    now += std::chrono::milliseconds(d[at + 1]);
    const std::size_t len = std::size_t{d[at + 2]} | (std::size_t{d[at + 3]} << 8);
    at += 4;
    // A length beyond the remaining bytes is cut to them: 2C 01 asks for 300 bytes, but with 10
    // left the payload is 10 and the loop ends.
    const auto payload = d.subspan(at, std::min(len, d.size() - at));
    at += payload.size();
    auto out = r.push_datagram(k, payload, now);
    if (out.completed_frame && out.completed_frame->size() > kMaxFrameBytes) __builtin_trap();
    for (const auto& n : out.nack_requests) {
      if (n.indices.empty() || n.indices.size() > kMaxNackIndices) __builtin_trap();
    }
    if (r.frames_in_table() > UdpVideoReassembler::kMaxFrames + 1) __builtin_trap();
    // The loop condition has already counted this record, so the first poll comes after the eighth
    // push. The record's kind byte serves as the poll's second argument too.
    if ((records & 7) == 0) {
      for (const auto& n : r.poll_tail_loss_nacks(now, k)) {
        if (n.indices.empty() || n.indices.size() > kMaxNackIndices) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    single(rest);
  } else {
    script(rest);
  }
  return 0;
}
