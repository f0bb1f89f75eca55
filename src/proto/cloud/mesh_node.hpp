#pragma once
// One device of the account mesh as the cloud lists it to a controller, and the kind of
// path a connected session runs over. The summary is not signed: nothing in it is trusted
// beyond choosing where to dial.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/records/enums.hpp"
#include "proto/records/targets.hpp"

namespace tavo::proto::cloud {

/// The port path selection dials when a summary names none (`trp_port` 0).
inline constexpr std::uint16_t kDefaultTrpPort = 17582;

struct MeshNodeSummary {
  std::string device_id;
  std::string user_id;  // a private node's scope id for peers of a self-hosted relay
  std::string display_name;
  std::string os_platform;
  records::RemoteNodeKind node_kind{};
  std::optional<records::AndroidApkFlavor> apk_flavor;
  std::optional<std::string> public_key_hex;
  bool online = false;
  std::uint16_t trp_port = 0;
  // "ip:port", "[v6]:port" or "udp://..."; port 0 means no listener when advertised.
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  bool requires_pin = false;
  std::vector<records::RemoteTargetSummary> targets;
  std::uint64_t last_seen_ms = 0;

  friend bool operator==(const MeshNodeSummary&, const MeshNodeSummary&) = default;
};

/// A node list read entry by entry (see EntryList).
using MeshNodeList = EntryList<MeshNodeSummary>;

/// Compact JSON, keys in declared order, flavour and key only when present.
std::string write_mesh_node_summary(const MeshNodeSummary& node);
/// A list as a compact JSON array (the node list command's result and its cache file).
std::string write_mesh_node_list(const std::vector<MeshNodeSummary>& nodes);
/// The same array pretty-printed (two spaces per level, ": " after keys).
std::string write_mesh_node_list_pretty(const std::vector<MeshNodeSummary>& nodes);

/// One summary from each entry point (read_cloud.hpp).
Result<MeshNodeSummary> read_mesh_node_reply(std::string_view bytes);
Result<MeshNodeSummary> read_mesh_node_text(std::string_view text);
Result<MeshNodeSummary> read_mesh_node_held(json::ValueRef value);
Result<MeshNodeSummary> read_mesh_node_value(const boost::json::value& value);

/// A node list from each entry point: the nodes that read, and the index and error of
/// each that did not. A body that is not a well-formed array fails whole.
Result<MeshNodeList> read_mesh_node_list_reply(std::string_view bytes);
Result<MeshNodeList> read_mesh_node_list_text(std::string_view text);
Result<MeshNodeList> read_mesh_node_list_held(json::ValueRef value);
Result<MeshNodeList> read_mesh_node_list_value(const boost::json::value& value);

/// How a connected session reaches its host.
enum class TransportPathKind : std::uint8_t { DirectP2p, OfficialRelay, SelfHostedRelay };

/// "direct_p2p", "official_relay" or "self_hosted_relay".
std::string_view transport_path_kind_json(TransportPathKind kind);
/// "DirectP2p", "OfficialRelay" or "SelfHostedRelay", for diagnostic lines.
std::string_view transport_path_kind_debug(TransportPathKind kind);

}  // namespace tavo::proto::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::cloud::MeshNodeSummary> = FieldTable{
    required("device_id", &proto::cloud::MeshNodeSummary::device_id),
    required("user_id", &proto::cloud::MeshNodeSummary::user_id),
    required("display_name", &proto::cloud::MeshNodeSummary::display_name),
    required("os_platform", &proto::cloud::MeshNodeSummary::os_platform),
    required("node_kind", &proto::cloud::MeshNodeSummary::node_kind),
    defaulted("apk_flavor", &proto::cloud::MeshNodeSummary::apk_flavor),
    defaulted("public_key_hex", &proto::cloud::MeshNodeSummary::public_key_hex),
    required("online", &proto::cloud::MeshNodeSummary::online),
    required("trp_port", &proto::cloud::MeshNodeSummary::trp_port),
    defaulted("lan_addrs", &proto::cloud::MeshNodeSummary::lan_addrs),
    defaulted("wan_addrs", &proto::cloud::MeshNodeSummary::wan_addrs),
    required("requires_pin", &proto::cloud::MeshNodeSummary::requires_pin),
    defaulted("targets", &proto::cloud::MeshNodeSummary::targets),
    required("last_seen_ms", &proto::cloud::MeshNodeSummary::last_seen_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::MeshNodeSummary> = "MeshNodeSummary";
TAVO_DECLARE_RECORD_READER(proto::cloud::MeshNodeSummary);

template <>
inline constexpr auto enum_names<proto::cloud::TransportPathKind> = std::array{
    EnumName<proto::cloud::TransportPathKind>{proto::cloud::TransportPathKind::DirectP2p, "direct_p2p"},
    EnumName<proto::cloud::TransportPathKind>{proto::cloud::TransportPathKind::OfficialRelay, "official_relay"},
    EnumName<proto::cloud::TransportPathKind>{proto::cloud::TransportPathKind::SelfHostedRelay,
                                              "self_hosted_relay"},
};
template <>
inline constexpr auto enum_debug_names<proto::cloud::TransportPathKind> = std::array{
    EnumName<proto::cloud::TransportPathKind>{proto::cloud::TransportPathKind::DirectP2p, "DirectP2p"},
    EnumName<proto::cloud::TransportPathKind>{proto::cloud::TransportPathKind::OfficialRelay, "OfficialRelay"},
    EnumName<proto::cloud::TransportPathKind>{proto::cloud::TransportPathKind::SelfHostedRelay,
                                              "SelfHostedRelay"},
};

}  // namespace tavo::json
