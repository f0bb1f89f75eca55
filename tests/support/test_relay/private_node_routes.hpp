#pragma once
// The test relay's private-node directory (self-hosted mode, see test_relay.hpp): devices
// announce themselves and controllers list them, both with the access key in the
// "x-tavo-relay-key" header; a test may script the statuses of the next peer lists.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/self_hosted.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test::private_node_routes {

struct Directory {
  /// Answered in turn, before the key check, to the next peer lists (a JSON "error" body).
  std::deque<unsigned> scripted_peer_lists;
  /// One entry per device id, the latest announcement winning; in order of first arrival.
  std::vector<proto::cloud::SelfHostedPeerSummary> peers;
};

/// A whole HTTP answer for "/v1/self-hosted/peers" (GET) or "/v1/self-hosted/announce"
/// (POST, a SelfHostedPeerAnnounce), or nothing for another path or with the mode off.
/// `target` is the request target as sent (its query is recorded, never read). Records
/// the request in `rec`.
std::optional<std::string> answer(const TestRelayOptions& options, Directory& directory, std::string_view method,
                                  std::string_view target, std::string_view relay_key_header, std::string_view body,
                                  std::uint64_t connection, RelayRecord& rec);

}  // namespace tavo::test::private_node_routes
