// The views of connected hosts, controllers, approvals, the host status and key maps come
// back from the front-end as JSON: each reader takes any text without crashing, and what
// it accepts is written and read back to the same record. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state/views.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Read>
void round_trip(std::string_view text, Read read) {
  const auto record = read(text);
  if (!record) {
    check(!record.error().empty());
    return;
  }
  const auto again = read(tavo::app::write_view_json(*record));
  check(again.has_value());
  check(*again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: round_trip(text, tavo::app::read_connected_host_view); break;
    case 1: round_trip(text, tavo::app::read_pending_control_approval_view); break;
    case 2: round_trip(text, tavo::app::read_active_controller_session_view); break;
    case 3: round_trip(text, tavo::app::read_builtin_keymap_summary); break;
    default: {
      const auto status = tavo::app::read_agent_host_status_view(text);
      if (!status) {
        check(!status.error().empty());
        break;
      }
      const auto again = tavo::app::read_agent_host_status_view(tavo::app::write_view_json(*status));
      check(again && again->active_controllers == status->active_controllers &&
            again->pending_approval == status->pending_approval && again->host_id == status->host_id);
      break;
    }
  }
  return 0;
}
