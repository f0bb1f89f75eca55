/*
 * Serves the two directory routes as complete HTTP answers built in memory. A request passes a
 * fixed chain of checks, and the first that applies decides the answer: method, scripted status,
 * access key, then the route's own work. An accepted announcement changes the caller's Directory,
 * which the next peer list is written from. Whichever branch answers, the call is recorded.
 */
#include "support/test_relay/private_node_routes.hpp"

#include <algorithm>
#include <chrono>

#include "proto/cloud/read_cloud.hpp"
#include "support/test_relay/self_hosted_mode.hpp"

namespace tavo::test::private_node_routes {
namespace {

namespace pc = proto::cloud;

// Content-Length is the body's size in bytes: 11 for {"ok":true}.
std::string json_answer(unsigned status, std::string_view phrase, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Stamps the peer as online with the relay's own clock, then replaces the entry with the same
// device id in place, so a repeated announcement keeps its position in the list.
void take_announcement(Directory& directory, const pc::SelfHostedPeerAnnounce& a) {
  pc::SelfHostedPeerSummary peer;
  peer.device_id = a.device_id;
  peer.peer_code = a.peer_code;
  peer.display_name = a.display_name;
  peer.os_platform = a.os_platform;
  peer.node_kind = a.node_kind;
  peer.apk_flavor = a.apk_flavor;
  peer.online = true;
  peer.trp_port = a.trp_port;
  peer.lan_addrs = a.lan_addrs;
  peer.requires_pin = a.requires_pin;
  peer.targets = a.targets;
  peer.last_seen_ms = now_ms();
  auto it = std::find_if(directory.peers.begin(), directory.peers.end(),
                         [&](const pc::SelfHostedPeerSummary& p) { return p.device_id == a.device_id; });
  if (it == directory.peers.end()) {
    directory.peers.push_back(std::move(peer));
  } else {
    *it = std::move(peer);
  }
}

}  // namespace

std::optional<std::string> answer(const TestRelayOptions& options, Directory& directory, std::string_view method,
                                  std::string_view target, std::string_view relay_key_header, std::string_view body,
                                  std::uint64_t connection, RelayRecord& rec) {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool peers = path == "/v1/self-hosted/peers";
  if (!options.self_hosted_key || (!peers && path != "/v1/self-hosted/announce")) return std::nullopt;
  // The status starts at 0 and is filled in by `reply`. The query leaves only a flag in the
  // record, while the body is kept whole.
  SelfHostedCall call{connection, std::string(method) + " " + std::string(path), 0,
                      target.find('?') != std::string_view::npos, std::string(body)};
  std::string out;
  auto reply = [&](unsigned status, std::string_view phrase, std::string_view json) {
    call.status = status;
    out = json_answer(status, phrase, json);
  };
  if (peers && method != "GET") {
    reply(405, "Method Not Allowed", R"({"error":"GET only"})");
  } else if (!peers && method != "POST") {
    // Comes after the method checks, so a POST to the peers path uses up no scripted status, and
    // neither does an announcement. A scripted 503 answers {"error":"scripted 503"} even when the
    // key is wrong.
    reply(405, "Method Not Allowed", R"({"error":"POST only"})");
  } else if (peers && !directory.scripted_peer_lists.empty()) {
    const unsigned status = directory.scripted_peer_lists.front();
    directory.scripted_peer_lists.pop_front();
    reply(status, "Scripted", R"({"error":"scripted )" + std::to_string(status) + R"("})");
  } else if (!self_hosted_mode::join_token_is_access_key(options, relay_key_header)) {
    reply(401, "Unauthorized", R"({"error":"relay key required"})");
  } else if (peers) {
    // An empty directory still gets a 200.
    reply(200, "OK", pc::write_cloud_json(pc::SelfHostedPeersResponse{directory.peers}));
  } else if (auto announced = pc::read_cloud_reply<pc::SelfHostedPeerAnnounce>(body)) {
    // Reached only with the right key and a body that parses; a refused announcement leaves the
    // directory as it was.
    take_announcement(directory, *announced);
    reply(200, "OK", R"({"ok":true})");
  } else {
    reply(400, "Bad Request", R"({"error":"announcement does not read"})");
  }
  rec.self_hosted_calls.push_back(std::move(call));
  return out;
}

}  // namespace tavo::test::private_node_routes
