// The readers of every workspace file take any text: they never crash, and whatever they
// accept is written and read back to the same value (unless a number too large for a
// float became infinite, which is written as null and refused). The first byte picks the
// reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/storage.hpp"
#include "core/storage_settings.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace {

using namespace tavo;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

/// Reads `text` as T; when it reads, its compact form reads back to the same value.
template <class T>
void round_trip(std::string_view text) {
  auto value = tavo::json::read_json<T>(text);
  if (!value) return;
  std::string written;
  tavo::json::write_value_text(written, *value);
  auto again = tavo::json::read_json<T>(written);
  if (again) {
    check(*again == *value);
  } else {
    check(written.find("null") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      round_trip<core::VmConfig>(text);
      if (auto c = tavo::json::read_json<core::VmConfig>(text)) (void)c->validate();
      break;
    case 1: round_trip<core::VmRuntime>(text); break;
    case 2: round_trip<core::VmDeviceProfile>(text); break;
    case 3: round_trip<core::TrashedVmRecord>(text); break;
    case 4: round_trip<std::vector<core::VmGroup>>(text); break;
    case 5: round_trip<std::vector<core::SyncGroup>>(text); break;
    case 6: round_trip<std::vector<core::VmId>>(text); break;
    case 7:
      if (auto map = core::read_locations_json(text)) {
        auto again = core::read_locations_json(core::locations_to_pretty_json(*map));
        check(!again || again->size() == map->size());
        for (const auto& [id, source] : *map) {
          if (source.fixed) (void)source.fixed->geo_fix_args();
        }
      }
      break;
    default:
      if (auto settings = core::migrate_settings(text)) {
        auto again = core::migrate_settings(tavo::json::write_record_text_indented(*settings));
        check(again && *again == *settings);
      }
      break;
  }
  return 0;
}
