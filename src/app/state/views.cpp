#include "app/state/views.hpp"

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(app::ConnectedHostView)
TAVO_DEFINE_RECORD_READER(app::BuiltinKeymapSummary)
TAVO_DEFINE_RECORD_READER(app::PendingControlApprovalView)
TAVO_DEFINE_RECORD_READER(app::ActiveControllerSessionView)
TAVO_DEFINE_RECORD_READER(app::SettingsResetView)
TAVO_DEFINE_RECORD_READER(app::UnsavedRevocationView)
TAVO_DEFINE_RECORD_READER(app::AgentHostStatusView)

}  // namespace tavo::json

namespace tavo::app {
namespace {

template <class R>
std::string compact(const R& view) {
  std::string out;
  json::write_record_text(out, view);
  return out;
}

}  // namespace

std::string write_view_json(const ConnectedHostView& view) { return compact(view); }
std::string write_view_json(const BuiltinKeymapSummary& view) { return compact(view); }
std::string write_view_json(const PendingControlApprovalView& view) { return compact(view); }
std::string write_view_json(const ActiveControllerSessionView& view) { return compact(view); }
std::string write_view_json(const AgentHostStatusView& view) { return compact(view); }

Result<ConnectedHostView> read_connected_host_view(std::string_view text) {
  return json::read_json<ConnectedHostView>(text);
}
Result<BuiltinKeymapSummary> read_builtin_keymap_summary(std::string_view text) {
  return json::read_json<BuiltinKeymapSummary>(text);
}
Result<PendingControlApprovalView> read_pending_control_approval_view(std::string_view text) {
  return json::read_json<PendingControlApprovalView>(text);
}
Result<ActiveControllerSessionView> read_active_controller_session_view(std::string_view text) {
  return json::read_json<ActiveControllerSessionView>(text);
}
Result<AgentHostStatusView> read_agent_host_status_view(std::string_view text) {
  return json::read_json<AgentHostStatusView>(text);
}

std::string address_for_page(std::string_view addr) {
  const auto scheme_end = addr.find("://");
  if (scheme_end == std::string_view::npos) return std::string(addr);
  const std::string_view scheme = addr.substr(0, scheme_end);
  if (!ascii_iequals(scheme, "ws") && !ascii_iequals(scheme, "wss")) return std::string(addr);
  std::string_view rest = addr.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path_start = rest.find('/');
  const auto at = rest.substr(0, path_start).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(addr.substr(0, scheme_end + 3)) + std::string(rest);
}

}  // namespace tavo::app
