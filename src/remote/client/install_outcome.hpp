#pragma once
// How a transfer command reports to the front-end: what the host said ("detail": the
// installer's message, or the saved file's path), the package it installed, and whether
// the host already held the file.

#include <optional>
#include <string>

#include "json/fields.hpp"

namespace tavo::remote::client {

struct RemoteInstallOutcome {
  std::optional<std::string> package_name;
  std::string detail;
  bool instant_dedup_hit = false;

  friend bool operator==(const RemoteInstallOutcome&, const RemoteInstallOutcome&) = default;
};

/// {"package_name": text or null, "detail": text, "instant_dedup_hit": bool}.
std::string write_install_outcome(const RemoteInstallOutcome& outcome);

}  // namespace tavo::remote::client

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::client::RemoteInstallOutcome> = FieldTable{
    optional("package_name", &remote::client::RemoteInstallOutcome::package_name).written_as_null_when_absent(),
    required("detail", &remote::client::RemoteInstallOutcome::detail),
    required("instant_dedup_hit", &remote::client::RemoteInstallOutcome::instant_dedup_hit),
};

template <>
inline constexpr std::string_view record_name<remote::client::RemoteInstallOutcome> = "RemoteInstallOutcome";

}  // namespace tavo::json
