#include "core/integration.hpp"

#include <array>
#include <charconv>

#include "core/integration_runtime.hpp"
#include "json/internally_tagged.hpp"

namespace tavo::core {

std::string_view owner_kind_text(OwnerKind kind) { return json::enum_name(kind); }

std::string AdbRootFailure::text() const {
  switch (kind) {
    case Kind::user_build_without_magisk:
      return "guest adbd cannot run as root in production user builds without Magisk escalation";
    case Kind::root_disabled:
      return "root_enabled is false in VM configuration; enable Magisk Root and set root_mode to "
             "adbd_root or auto";
    case Kind::blocked_by_su_only:
      return "adb root is blocked by root_mode=su_only to preserve Play Integrity; opt in to "
             "root_mode=adbd_root or auto if needed";
    case Kind::transport:
      return "adb transport error: " + transport_error;
  }
  return {};
}

RootStatus RootStatus::disabled() {
  RootStatus s;
  s.reason = "root_enabled=false: Play image uses a user build; enable Magisk Root in VM Developer settings first.";
  return s;
}

CoreResult<void> RootStatus::require_su() const {
  if (su_available) return {};
  return fail(TavoError::with_text(ErrorKind::root_compatibility,
                                   reason.value_or("guest does not expose `su`; root is not available")));
}

std::optional<AdbEndpoint> AdbEndpoint::from_serial(std::string_view serial) {
  constexpr std::string_view kPrefix = "emulator-";
  if (serial.size() < kPrefix.size() + 1 || !serial.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = serial.substr(kPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end != rest.data() + rest.size() || port == 65535) return std::nullopt;
  return AdbEndpoint{std::string(serial), "127.0.0.1", static_cast<std::uint16_t>(port + 1)};
}

std::string AdbEndpoint::connect_target() const { return host + ":" + std::to_string(port); }

std::string AdbEndpoint::connect_command() const { return "adb connect " + connect_target(); }

std::string to_pretty_json(const VmRuntime& runtime) { return json::write_record_text_indented(runtime); }

}  // namespace tavo::core

namespace tavo::json {
namespace {

using FailureKind = core::AdbRootFailure::Kind;
constexpr std::array<std::string_view, 4> kFailureNames = {"user_build_without_magisk", "root_disabled",
                                                           "blocked_by_su_only", "transport"};
constexpr std::size_t kTransport = 3;

}  // namespace

bool Reader<core::AdbRootFailure, void>::text(TextCursor& cur, core::AdbRootFailure& out) {
  return read_via_tree(cur, out);
}

bool Reader<core::AdbRootFailure, void>::tree(ValueRef v, core::AdbRootFailure& out, std::string& error) {
  // The transport failure carries its text where a unit variant carries null.
  if (v.kind() == ValueKind::object && v.count() == 1 && v.first().string() == kFailureNames[kTransport]) {
    std::string text;
    if (!Reader<std::string>::tree(v.first().next(), text, error)) return false;
    out = {FailureKind::transport, std::move(text)};
    return true;
  }
  std::size_t index = 0;
  if (!read_name(v, kFailureNames, index, error)) return false;
  if (index == kTransport) return detail::fail_tree(error, "invalid type: unit variant, expected newtype variant");
  out = {static_cast<FailureKind>(index), {}};
  return true;
}

void ValueWriter<core::AdbRootFailure>::text(std::string& out, const core::AdbRootFailure& failure) {
  const std::string_view name = kFailureNames[static_cast<std::size_t>(failure.kind)];
  if (failure.kind != FailureKind::transport) {
    append_json_string(out, name);
    return;
  }
  out.append("{\"transport\":");
  append_json_string(out, failure.transport_error);
  out.push_back('}');
}

boost::json::value ValueWriter<core::AdbRootFailure>::tree(const core::AdbRootFailure& failure) {
  const std::string_view name = kFailureNames[static_cast<std::size_t>(failure.kind)];
  if (failure.kind != FailureKind::transport) return boost::json::value(boost::json::string_view(name.data(), name.size()));
  boost::json::object o;
  o.emplace("transport", boost::json::string_view(failure.transport_error));
  return o;
}

TAVO_DEFINE_RECORD_READER(core::VmCapabilities)
TAVO_DEFINE_RECORD_READER(core::VmRuntime)
TAVO_DEFINE_RECORD_READER(core::RootStatus)
TAVO_DEFINE_RECORD_READER(core::AdbEndpoint)
TAVO_DEFINE_RECORD_READER(core::OwnerStatusReport)
TAVO_DEFINE_RECORD_READER(core::DoctorCheck)
TAVO_DEFINE_RECORD_READER(core::DoctorReport)

}  // namespace tavo::json
