/*
 * Builds, stores and reads the records of self-hosted relays, and holds the text rules for their
 * addresses, keys and peer codes. A new node passes through address and key checks before it is
 * filled in; the stored form keeps its access key, while the page form is made through a view
 * without it. Peers read from a node can become mesh nodes whose user id is a scope id derived
 * from the access key. The functions share no mutable state.
 */
#include "proto/cloud/self_hosted.hpp"

#include "proto/cloud/labels.hpp"

#include <cctype>
#include <cstring>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::SelfHostedRelayNode)
TAVO_DEFINE_RECORD_READER(proto::cloud::SelfHostedPeerSummary)
TAVO_DEFINE_RECORD_READER(proto::cloud::SelfHostedPeersResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::SelfHostedPeerEntries)
}  // namespace tavo::json

namespace tavo::proto::cloud {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// White space goes first, because a blank after the last slash would otherwise hide that slash
// from the second step.
std::string_view trimmed_without_slashes(std::string_view s) { return strip_trailing_slashes(trim_white_space(s)); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // The casts matter: std::tolower is undefined for negative char values other than EOF, which
    // bytes above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

template <class List>
std::string compact_array(const List& list) {
  std::string out;
  json::write_value_text(out, list);
  return out;
}

}  // namespace

// The values are positional and must follow the field order of the view. The nullopt stands where
// the key would be, and a stored empty key counts as having none.
SelfHostedRelayNodePageView page_view(const SelfHostedRelayNode& node) {
  return {node.id, node.name, node.ws_url, std::nullopt, node.server_pubkey_hex,
          node.access_token.has_value() && !node.access_token->empty()};
}

Result<SelfHostedRelayNode> new_self_hosted_relay_node(std::string_view name, std::string_view ws_url,
                                                       std::optional<std::string_view> access_token,
                                                       std::optional<std::string_view> server_pubkey_hex,
                                                       const UuidBytes& id) {
  TRY(std::string url, normalize_private_node_ws_url(ws_url));
  TRY(std::string key, validate_self_hosted_access_key(access_token));
  // The pinned key is neither trimmed nor lower-cased, so a blank at either end, an upper-case
  // digit or a present but empty string fails here. Only nullopt means that no key is pinned.
  if (server_pubkey_hex &&
      (server_pubkey_hex->size() != 64 || server_pubkey_hex->find_first_not_of("0123456789abcdef") != std::string_view::npos)) {
    return fail("server_pubkey_hex must be 64 hex chars (Ed25519 public key)");
  }
  const std::string_view trimmed_name = trim_white_space(name);
  SelfHostedRelayNode node;
  node.id = "sh-" + uuid_simple(id);
  // This copy of url must come before the move below, or a blank name would take a moved-from
  // string.
  node.name = trimmed_name.empty() ? url : std::string(trimmed_name);
  node.ws_url = std::move(url);
  node.access_token = std::move(key);
  if (server_pubkey_hex) node.server_pubkey_hex = std::string(*server_pubkey_hex);
  return node;
}

std::string write_self_hosted_relay_nodes(const std::vector<SelfHostedRelayNode>& nodes) {
  return compact_array(nodes);
}

// Indents the compact text instead of writing the records anew, so both forms come from the same
// field table.
std::string write_self_hosted_relay_nodes_pretty(const std::vector<SelfHostedRelayNode>& nodes) {
  return json::indent_json_text(write_self_hosted_relay_nodes(nodes));
}

std::string write_self_hosted_relay_nodes_for_page(const std::vector<SelfHostedRelayNode>& nodes) {
  std::vector<SelfHostedRelayNodePageView> views;
  views.reserve(nodes.size());
  for (const auto& node : nodes) views.push_back(page_view(node));
  return compact_array(views);
}

Result<std::vector<SelfHostedRelayNode>> read_self_hosted_relay_nodes(std::string_view text) {
  return read_cloud_text<std::vector<SelfHostedRelayNode>>(text);
}

std::string write_self_hosted_peer_announce(const SelfHostedPeerAnnounce& announce) {
  std::string out;
  json::write_record_text(out, announce);
  return out;
}

Result<SelfHostedPeersResponse> read_self_hosted_peers_reply(std::string_view bytes) {
  return read_cloud_reply<SelfHostedPeersResponse>(bytes);
}

Result<SelfHostedPeerEntries> read_self_hosted_peer_entries_reply(std::string_view bytes) {
  return read_cloud_reply<SelfHostedPeerEntries>(bytes);
}

// The peer code is not carried over; the scope id takes the place of an account, so peers
// converted with the same scope share one user id.
MeshNodeSummary mesh_node_from_peer(const SelfHostedPeerSummary& peer, std::string_view scope_id) {
  MeshNodeSummary node;
  node.device_id = peer.device_id;
  node.user_id = std::string(scope_id);
  node.display_name = peer.display_name;
  node.os_platform = peer.os_platform;
  node.node_kind = peer.node_kind;
  node.apk_flavor = peer.apk_flavor;
  node.online = peer.online;
  node.trp_port = peer.trp_port;
  node.lan_addrs = peer.lan_addrs;
  node.wan_addrs = peer.wan_addrs;
  node.requires_pin = peer.requires_pin;
  node.targets = peer.targets;
  node.last_seen_ms = peer.last_seen_ms;
  return node;
}

// No default port is added here, unlike in normalize_private_node_ws_url: a bare "host" gets only
// the scheme.
std::string ws_to_http_base(std::string_view url) {
  const std::string_view s = trimmed_without_slashes(url);
  if (s.starts_with("wss://")) return "https://" + std::string(s.substr(6));
  if (s.starts_with("ws://")) return "http://" + std::string(s.substr(5));
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return "http://" + std::string(s);
}

Result<std::string> normalize_private_node_ws_url(std::string_view address) {
  const std::string_view s = trimmed_without_slashes(address);
  if (s.empty()) return fail("private cloud node address cannot be empty");
  std::string candidate;
  if (s.starts_with("https://")) {
    candidate = "wss://" + std::string(s.substr(8));
  } else if (s.starts_with("http://")) {
    candidate = "ws://" + std::string(s.substr(7));
  } else if (s.starts_with("wss://") || s.starts_with("ws://")) {
    candidate = std::string(s);
  } else if (s.find("://") != std::string_view::npos) {
    return fail("unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)");
  } else {
    const std::size_t slash = s.find('/');
    const std::string_view host = s.substr(0, slash);
    // A bracketed IPv6 host has colons of its own, so only "]:" marks a port: "[::1]" has none,
    // "[::1]:9000" has one.
    const bool has_port = host.starts_with('[') ? host.substr(1).find("]:") != std::string_view::npos
                                                : host.find(':') != std::string_view::npos;
    if (has_port) {
      candidate = "ws://" + std::string(s);
    } else {
      candidate = "ws://" + std::string(host) + ":" + std::to_string(kPrivateNodeDefaultPort);
      if (slash != std::string_view::npos) candidate += s.substr(slash);
    }
  }
  return std::string(strip_trailing_slashes(candidate));
}

// Length is measured in bytes after trimming, so padding cannot help a short key: seven ASCII
// characters with a blank on each side still fail.
Result<std::string> validate_self_hosted_access_key(std::optional<std::string_view> key) {
  const std::string_view trimmed = key ? trim_white_space(*key) : std::string_view{};
  if (trimmed.empty()) return fail("自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝");
  if (trimmed.size() < kMinSelfHostedAccessKeyBytes) {
    return fail("自建节点连接密钥（Access Key）长度不能少于 " + std::to_string(kMinSelfHostedAccessKeyBytes) + " 位");
  }
  return std::string(trimmed);
}

std::string derive_peer_code(std::string_view id) {
  const Sha256Digest digest = sha256(trim_white_space(id));
  std::uint64_t value = 0;
  // Going from byte 7 down to 0 makes digest[0] the lowest byte: 01 02 followed by six zero bytes
  // gives 513, and so the code 100000513.
  for (int k = 7; k >= 0; --k) value = (value << 8) | digest[static_cast<std::size_t>(k)];
  // The remainder is at most 899,999,999, so the sum stays within 100,000,000 to 999,999,999 and
  // has nine digits without padding. Different ids can share a code.
  return std::to_string(value % 900'000'000u + 100'000'000u);
}

// Separators are dropped before counting, so "123-456-789" becomes "123 456 789". Letters are kept
// so that they spoil the match: "12a456789" comes back as typed, not as a shorter number.
std::string format_peer_code(std::string_view code) {
  std::string kept;
  for (char c : code) {
    if (std::isalnum(static_cast<unsigned char>(c))) kept += c;
  }
  const bool nine_digits =
      kept.size() == 9 && kept.find_first_not_of("0123456789") == std::string::npos;
  if (!nine_digits) return std::string(trim_white_space(code));
  return kept.substr(0, 3) + " " + kept.substr(3, 3) + " " + kept.substr(6, 3);
}

std::string normalize_peer_code(std::string_view code) {
  const std::string_view s = trim_white_space(code);
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size();) {
    // white_space_at gives the byte length of white space at k, or 0 if there is none, so a
    // multi-byte space is skipped whole and other characters are copied byte by byte.
    if (const std::size_t ws = white_space_at(s, k); ws > 0) {
      k += ws;
      continue;
    }
    if (s[k] != '-') out += s[k];
    ++k;
  }
  return out;
}

// The key is trimmed as in validate_self_hosted_access_key, so stray blanks around it do not split
// devices into different scopes. Absent and blank keys give one common id. The label is the HMAC
// key and the access key the message; changing the label or the cut to 32 digits would change
// existing scope ids.
std::string private_node_scope_id(std::optional<std::string_view> access_key) {
  const std::string_view key = access_key ? trim_white_space(*access_key) : std::string_view{};
  const auto label = std::span(reinterpret_cast<const std::uint8_t*>(labels::kPrivateNodeScope.data()),
                               labels::kPrivateNodeScope.size());
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  return "private:" + hex_encode(hmac_sha256(label, message)).substr(0, 32);
}

std::string resolve_control_center_origin_for_product(std::string_view product,
                                                      std::optional<std::string_view> configured_origin) {
  if (configured_origin) {
    const std::string_view origin = trimmed_without_slashes(*configured_origin);
    bool official = false;
    for (std::string_view o :
         {kOfficialCloudApiOrigin, kOfficialCloudWebOrigin, kRemoteControlCenterOrigin, kVmControlCenterOrigin}) {
      // Origins are compared whole, after trimming and slash removal; one with an added port or
      // path does not match and is kept as a custom origin.
      official = official || equals_ignoring_ascii_case(origin, o);
    }
    if (!origin.empty() && !official) return std::string(origin);
  }
  // Reached for an absent, blank or official origin, so an official one does not override the
  // choice by product.
  if (equals_ignoring_ascii_case(trim_white_space(product), "tavovm")) return std::string(kVmControlCenterOrigin);
  return std::string(kRemoteControlCenterOrigin);
}

}  // namespace tavo::proto::cloud
