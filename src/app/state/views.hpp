#pragma once
// Records the front-end reads about the hosts this device controls and the built-in key
// maps, with their compact JSON writers and their readers. The views of this device as a
// host (PendingControlApprovalView, ActiveControllerSessionView, AgentHostStatusView) are
// the local host's own records; their readers are declared here too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/host_status.hpp"
#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/records/targets.hpp"

namespace tavo::app {

/// How a session reaches its host.
using TransportPathKind = proto::cloud::TransportPathKind;

/// One live session of this device as a controller.
struct ConnectedHostView {
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::string addr;  // as the session was opened: "host:port" or a relay or WebSocket URL
  bool connected = false;
  TransportPathKind transport_kind = TransportPathKind::DirectP2p;
  std::uint32_t rtt_ms = 0;  // measured when the session was established
  bool trusted_device_enrolled = false;  // the host's welcome enrolled this controller
  /// The answer is a session that was already open (an agent's, or an earlier connect's):
  /// it was joined, no connect was made and no PIN was checked.
  bool joined_live_session = false;
  std::vector<proto::records::RemoteTargetSummary> targets;

  friend bool operator==(const ConnectedHostView&, const ConnectedHostView&) = default;
};

/// A session's address as the front-end may see it: a relay or WebSocket URL ("ws://",
/// "wss://", any case) without its user part, query and fragment, which carry the join
/// token; any other address as it is.
std::string address_for_page(std::string_view addr);

/// One built-in key map as the front-end lists it.
struct BuiltinKeymapSummary {
  std::string id;
  std::string name;
  std::uint64_t binding_count = 0;

  friend bool operator==(const BuiltinKeymapSummary&, const BuiltinKeymapSummary&) = default;
};

/// The compact JSON of each record: every key in declared order, absent values as null.
std::string write_view_json(const ConnectedHostView& view);
std::string write_view_json(const BuiltinKeymapSummary& view);
std::string write_view_json(const PendingControlApprovalView& view);
std::string write_view_json(const ActiveControllerSessionView& view);
std::string write_view_json(const AgentHostStatusView& view);

/// The readers of a whole text: the same keys, unknown ones skipped; a value that is not
/// an object (or array form) of the record names it ("struct ConnectedHostView").
Result<ConnectedHostView> read_connected_host_view(std::string_view text);
Result<BuiltinKeymapSummary> read_builtin_keymap_summary(std::string_view text);
Result<PendingControlApprovalView> read_pending_control_approval_view(std::string_view text);
Result<ActiveControllerSessionView> read_active_controller_session_view(std::string_view text);
Result<AgentHostStatusView> read_agent_host_status_view(std::string_view text);

}  // namespace tavo::app

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::ConnectedHostView> = FieldTable{
    required("host_id", &app::ConnectedHostView::host_id),
    required("host_name", &app::ConnectedHostView::host_name),
    required("host_platform", &app::ConnectedHostView::host_platform),
    required("addr", &app::ConnectedHostView::addr),
    required("connected", &app::ConnectedHostView::connected),
    required("transport_kind", &app::ConnectedHostView::transport_kind),
    required("rtt_ms", &app::ConnectedHostView::rtt_ms),
    defaulted("trusted_device_enrolled", &app::ConnectedHostView::trusted_device_enrolled),
    defaulted("joined_live_session", &app::ConnectedHostView::joined_live_session),
    required("targets", &app::ConnectedHostView::targets),
};
template <>
inline constexpr std::string_view record_name<app::ConnectedHostView> = "ConnectedHostView";

template <>
inline constexpr auto record_fields<app::BuiltinKeymapSummary> = FieldTable{
    required("id", &app::BuiltinKeymapSummary::id),
    required("name", &app::BuiltinKeymapSummary::name),
    required("binding_count", &app::BuiltinKeymapSummary::binding_count),
};
template <>
inline constexpr std::string_view record_name<app::BuiltinKeymapSummary> = "BuiltinKeymapSummary";

TAVO_DECLARE_RECORD_READER(app::ConnectedHostView);
TAVO_DECLARE_RECORD_READER(app::BuiltinKeymapSummary);

}  // namespace tavo::json
