#pragma once
// Relays that users run themselves (private nodes): the configured relay, what a standby
// device announces there, the peer list a node answers, and the small rules around them:
// node addresses, the access key, peer codes and the scope id that stands for an account
// among the devices sharing one key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/fields.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::cloud {

/// The port of a private node whose address names none.
inline constexpr std::uint16_t kPrivateNodeDefaultPort = 17690;
/// The shortest access key, in bytes after trimming.
inline constexpr std::size_t kMinSelfHostedAccessKeyBytes = 8;

/// A configured self-hosted relay, as "self_hosted_relays.json" holds it.
struct SelfHostedRelayNode {
  std::string id;  // "sh-" and 32 lower-case hex digits
  std::string name;
  std::string ws_url;
  std::optional<std::string> access_token;       // written as null when absent
  std::optional<std::string> server_pubkey_hex;  // pins the node's Ed25519 key when present

  friend bool operator==(const SelfHostedRelayNode&, const SelfHostedRelayNode&) = default;
};

/// What the page sees of a configured relay: never the key, only whether there is one.
struct SelfHostedRelayNodePageView {
  std::string id;
  std::string name;
  std::string ws_url;
  std::optional<std::string> access_token;  // always written as null
  std::optional<std::string> server_pubkey_hex;
  bool has_key = false;

  friend bool operator==(const SelfHostedRelayNodePageView&, const SelfHostedRelayNodePageView&) = default;
};

SelfHostedRelayNodePageView page_view(const SelfHostedRelayNode& node);

/// A relay from what the user typed: id "sh-" and the UUID's 32 hex digits, the node
/// address normalised (normalize_private_node_ws_url), the trimmed name or, when it is
/// blank, that address, the key as validate_self_hosted_access_key accepts it, and a
/// pinned key that is absent or exactly 64 lower-case hex digits. The first rule that
/// fails gives its error text, in that order.
Result<SelfHostedRelayNode> new_self_hosted_relay_node(std::string_view name, std::string_view ws_url,
                                                       std::optional<std::string_view> access_token,
                                                       std::optional<std::string_view> server_pubkey_hex,
                                                       const UuidBytes& id = random_uuid_v4());

/// The file form: a JSON array of nodes, compact or pretty.
std::string write_self_hosted_relay_nodes(const std::vector<SelfHostedRelayNode>& nodes);
std::string write_self_hosted_relay_nodes_pretty(const std::vector<SelfHostedRelayNode>& nodes);
/// The page form: a compact JSON array of page views.
std::string write_self_hosted_relay_nodes_for_page(const std::vector<SelfHostedRelayNode>& nodes);
Result<std::vector<SelfHostedRelayNode>> read_self_hosted_relay_nodes(std::string_view text);

/// Posted by a standby device to "/v1/self-hosted/announce" on its node.
struct SelfHostedPeerAnnounce {
  std::string device_id;
  std::string peer_code;
  std::string display_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::uint16_t trp_port = 0;
  std::vector<std::string> lan_addrs;
  bool requires_pin = false;
  std::vector<records::RemoteTargetSummary> targets;

  friend bool operator==(const SelfHostedPeerAnnounce&, const SelfHostedPeerAnnounce&) = default;
};

std::string write_self_hosted_peer_announce(const SelfHostedPeerAnnounce& announce);

/// One device announced on a node.
struct SelfHostedPeerSummary {
  std::string device_id;
  std::string peer_code;
  std::string display_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  bool online = false;
  std::uint16_t trp_port = 0;
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  bool requires_pin = false;
  std::vector<records::RemoteTargetSummary> targets;
  std::uint64_t last_seen_ms = 0;

  friend bool operator==(const SelfHostedPeerSummary&, const SelfHostedPeerSummary&) = default;
};

/// The answer of "/v1/self-hosted/peers".
struct SelfHostedPeersResponse {
  std::vector<SelfHostedPeerSummary> peers;
  friend bool operator==(const SelfHostedPeersResponse&, const SelfHostedPeersResponse&) = default;
};

Result<SelfHostedPeersResponse> read_self_hosted_peers_reply(std::string_view bytes);

/// The same answer read entry by entry: a peer that does not read is left out (and named
/// among the skipped), so one entry of a kind this build does not know cannot hide the
/// others. A body that is not such an object fails whole.
struct SelfHostedPeerEntries {
  EntryList<SelfHostedPeerSummary> peers;
  friend bool operator==(const SelfHostedPeerEntries&, const SelfHostedPeerEntries&) = default;
};

Result<SelfHostedPeerEntries> read_self_hosted_peer_entries_reply(std::string_view bytes);

/// A peer as a mesh node of the private cloud whose scope id is `scope_id`: the same
/// facts, with the scope id as its user id and no public key.
MeshNodeSummary mesh_node_from_peer(const SelfHostedPeerSummary& peer, std::string_view scope_id);

// ---- Addresses, keys, peer codes ------------------------------------------------------

/// The HTTP base of a node: trimmed, trailing "/" removed, "wss://" -> "https://",
/// "ws://" -> "http://", http(s) kept, anything else prefixed with "http://". Scheme
/// tests are exact bytes.
std::string ws_to_http_base(std::string_view url);

/// A node address as a WebSocket URL: http(s) become ws(s), ws(s) stay, an address
/// without scheme gets "ws://" and, when its host names no port, ":17690" after the host.
/// Fails on an empty address or another scheme.
Result<std::string> normalize_private_node_ws_url(std::string_view address);

/// The trimmed key, or the error for an absent, blank or short (< 8 bytes) key.
Result<std::string> validate_self_hosted_access_key(std::optional<std::string_view> key);

/// Nine decimal digits from the trimmed id: the first 8 bytes of its SHA-256, read
/// little-endian, modulo 900,000,000, plus 100,000,000.
std::string derive_peer_code(std::string_view id);
/// "123 456 789" when the letters and digits of `code` are nine digits; else the trimmed
/// input.
std::string format_peer_code(std::string_view code);
/// The typed code without any white space or "-"; everything else as typed.
std::string normalize_peer_code(std::string_view code);

/// The prefix of the account id a private-cloud host is bound to (`private_node_scope_id`).
inline constexpr std::string_view kPrivateScopePrefix = "private:";

/// "private:" and the first 32 hex digits of HMAC-SHA-256 under a fixed label of the
/// trimmed key (absent counts as empty): equal for every device holding the same key.
std::string private_node_scope_id(std::optional<std::string_view> access_key);

/// The web origin of the control center: a configured origin (trimmed, trailing "/"
/// removed) unless it is blank or one of the official cloud's origins; else the
/// virtual-machine product's center for "tavovm" (any case), the remote-control
/// product's for every other product.
std::string resolve_control_center_origin_for_product(std::string_view product,
                                                      std::optional<std::string_view> configured_origin);

/// The official cloud's origins.
inline constexpr std::string_view kOfficialCloudApiOrigin = "https://api.tavovm.com";
inline constexpr std::string_view kOfficialCloudWebOrigin = "https://www.tavovm.com";
inline constexpr std::string_view kRemoteControlCenterOrigin = "https://remote.tavovm.com";
inline constexpr std::string_view kVmControlCenterOrigin = "https://console.tavovm.com";

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::SelfHostedRelayNode> = FieldTable{
    required("id", &proto::cloud::SelfHostedRelayNode::id),
    required("name", &proto::cloud::SelfHostedRelayNode::name),
    required("ws_url", &proto::cloud::SelfHostedRelayNode::ws_url),
    optional("access_token", &proto::cloud::SelfHostedRelayNode::access_token).written_as_null_when_absent(),
    optional("server_pubkey_hex", &proto::cloud::SelfHostedRelayNode::server_pubkey_hex),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SelfHostedRelayNode> = "SelfHostedRelayNode";
TAVO_DECLARE_RECORD_READER(proto::cloud::SelfHostedRelayNode);

template <>
inline constexpr auto record_fields<proto::cloud::SelfHostedRelayNodePageView> = FieldTable{
    required("id", &proto::cloud::SelfHostedRelayNodePageView::id),
    required("name", &proto::cloud::SelfHostedRelayNodePageView::name),
    required("ws_url", &proto::cloud::SelfHostedRelayNodePageView::ws_url),
    optional("access_token", &proto::cloud::SelfHostedRelayNodePageView::access_token).written_as_null_when_absent(),
    optional("server_pubkey_hex", &proto::cloud::SelfHostedRelayNodePageView::server_pubkey_hex),
    required("has_key", &proto::cloud::SelfHostedRelayNodePageView::has_key),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SelfHostedRelayNodePageView> = "SelfHostedRelayNode";

template <>
inline constexpr auto record_fields<proto::cloud::SelfHostedPeerAnnounce> = FieldTable{
    required("device_id", &proto::cloud::SelfHostedPeerAnnounce::device_id),
    required("peer_code", &proto::cloud::SelfHostedPeerAnnounce::peer_code),
    required("display_name", &proto::cloud::SelfHostedPeerAnnounce::display_name),
    required("os_platform", &proto::cloud::SelfHostedPeerAnnounce::os_platform),
    required("node_kind", &proto::cloud::SelfHostedPeerAnnounce::node_kind),
    optional("apk_flavor", &proto::cloud::SelfHostedPeerAnnounce::apk_flavor),
    required("trp_port", &proto::cloud::SelfHostedPeerAnnounce::trp_port),
    required("lan_addrs", &proto::cloud::SelfHostedPeerAnnounce::lan_addrs),
    required("requires_pin", &proto::cloud::SelfHostedPeerAnnounce::requires_pin),
    required("targets", &proto::cloud::SelfHostedPeerAnnounce::targets),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SelfHostedPeerAnnounce> = "SelfHostedPeerAnnounce";

template <>
inline constexpr auto record_fields<proto::cloud::SelfHostedPeerSummary> = FieldTable{
    required("device_id", &proto::cloud::SelfHostedPeerSummary::device_id),
    required("peer_code", &proto::cloud::SelfHostedPeerSummary::peer_code),
    required("display_name", &proto::cloud::SelfHostedPeerSummary::display_name),
    required("os_platform", &proto::cloud::SelfHostedPeerSummary::os_platform),
    required("node_kind", &proto::cloud::SelfHostedPeerSummary::node_kind),
    defaulted("apk_flavor", &proto::cloud::SelfHostedPeerSummary::apk_flavor),
    required("online", &proto::cloud::SelfHostedPeerSummary::online),
    required("trp_port", &proto::cloud::SelfHostedPeerSummary::trp_port),
    defaulted("lan_addrs", &proto::cloud::SelfHostedPeerSummary::lan_addrs),
    defaulted("wan_addrs", &proto::cloud::SelfHostedPeerSummary::wan_addrs),
    required("requires_pin", &proto::cloud::SelfHostedPeerSummary::requires_pin),
    defaulted("targets", &proto::cloud::SelfHostedPeerSummary::targets),
    required("last_seen_ms", &proto::cloud::SelfHostedPeerSummary::last_seen_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SelfHostedPeerSummary> = "SelfHostedPeerSummary";
TAVO_DECLARE_RECORD_READER(proto::cloud::SelfHostedPeerSummary);

template <>
inline constexpr auto record_fields<proto::cloud::SelfHostedPeersResponse> = FieldTable{
    required("peers", &proto::cloud::SelfHostedPeersResponse::peers),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SelfHostedPeersResponse> = "SelfHostedPeersResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::SelfHostedPeersResponse);

template <>
inline constexpr auto record_fields<proto::cloud::SelfHostedPeerEntries> = FieldTable{
    required("peers", &proto::cloud::SelfHostedPeerEntries::peers),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::SelfHostedPeerEntries> = "SelfHostedPeersResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::SelfHostedPeerEntries);

}  // namespace tavo::json
