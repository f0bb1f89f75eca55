#pragma once
// The page's preference, diagnostics and crash-report commands: saving its preferences,
// writing its own lines into the diagnostic log, recording its own fatal error, showing
// and dismissing the crash report an earlier run left, and the kind of build it runs in.
// None of them fails: what cannot be written or removed is dropped.

#include <span>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "json/fields.hpp"

namespace tavo::app::commands {

/// The application's reverse-domain identifier.
inline constexpr std::string_view kApplicationId = "com.tavovm.remote";

/// What kind of build the page runs in.
struct BuildFlavorInfo {
  std::string app_version;
  std::string flavor;
  std::string application_id;
  bool supports_controller_ui = false;
  bool supports_agent_target = false;
  std::string os_platform;
  bool is_community_build = false;
};

std::span<const SyncBodyEntry> preference_bodies();

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::BuildFlavorInfo> = FieldTable{
    required("app_version", &app::commands::BuildFlavorInfo::app_version),
    required("flavor", &app::commands::BuildFlavorInfo::flavor),
    required("application_id", &app::commands::BuildFlavorInfo::application_id),
    required("supports_controller_ui", &app::commands::BuildFlavorInfo::supports_controller_ui),
    required("supports_agent_target", &app::commands::BuildFlavorInfo::supports_agent_target),
    required("os_platform", &app::commands::BuildFlavorInfo::os_platform),
    required("is_community_build", &app::commands::BuildFlavorInfo::is_community_build),
};
template <>
inline constexpr std::string_view record_name<app::commands::BuildFlavorInfo> = "BuildFlavorInfo";

}  // namespace tavo::json
