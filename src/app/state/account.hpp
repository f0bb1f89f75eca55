#pragma once
// The signed-in cloud account as the application keeps it across runs ("account.json" in
// the data directory) and as the front-end sees it. The access and refresh tokens live in
// memory only: they are read when a file happens to carry them and never written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/records/device_mesh_lease.hpp"

namespace tavo::app {

/// The trust mode of a sign-in that survives a restart ("temporary" lasts for one run).
std::string_view default_trust_mode_str();

struct AccountSessionView {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> cloud_url;
  std::string device_id;
  std::optional<std::string> access_token;   // secret, never written
  std::optional<std::string> refresh_token;  // secret, never written
  std::optional<proto::records::DeviceMeshLease> lease;
  bool cloud_online = false;
  std::optional<std::string> cloud_error;
  std::string trust_mode{default_trust_mode_str()};
  std::uint32_t temp_idle_timeout_mins = 30;

  friend bool operator==(const AccountSessionView&, const AccountSessionView&) = default;
};

/// The record's compact JSON (command results, events): every key but the tokens, in
/// declared order, absent values as null.
std::string write_account_json(const AccountSessionView& account);

/// The text of "account.json": the compact form indented by two spaces per level, no
/// final line break.
std::string account_file_text(const AccountSessionView& account);

/// Reads the record from a whole text: one object (surrounding white space only), strings
/// valid UTF-8, keys in any order, unknown keys skipped, a repeated key refused, missing
/// keys defaulted except "signed_in". Errors: the reading rules' texts with position.
Result<AccountSessionView> read_account_json(std::string_view text);

/// The account stored in `data_dir`, or the default record when "account.json" is
/// missing, unreadable or refused.
AccountSessionView load_account(const std::filesystem::path& data_dir);

/// Remembers `data_dir` as the home of the cloud authority key cache, then replaces
/// "account.json" atomically with mode 0600. Error: the save's ("SAVE_FAILED: ..."), the
/// old file then kept.
Result<void> save_account(const std::filesystem::path& data_dir, const AccountSessionView& account);

}  // namespace tavo::app

namespace tavo::json {

template <class T>
struct ValueWriter;

template <>
inline constexpr auto record_fields<app::AccountSessionView> = FieldTable{
    required("signed_in", &app::AccountSessionView::signed_in),
    optional("email", &app::AccountSessionView::email).written_as_null_when_absent(),
    optional("display_name", &app::AccountSessionView::display_name).written_as_null_when_absent(),
    optional("avatar", &app::AccountSessionView::avatar).written_as_null_when_absent(),
    optional("cloud_url", &app::AccountSessionView::cloud_url).written_as_null_when_absent(),
    defaulted("device_id", &app::AccountSessionView::device_id),
    optional("access_token", &app::AccountSessionView::access_token),
    optional("refresh_token", &app::AccountSessionView::refresh_token),
    optional("lease", &app::AccountSessionView::lease).written_as_null_when_absent(),
    defaulted("cloud_online", &app::AccountSessionView::cloud_online),
    optional("cloud_error", &app::AccountSessionView::cloud_error).written_as_null_when_absent(),
    defaulted("trust_mode", &app::AccountSessionView::trust_mode, std::string_view("trusted")),
    defaulted("temp_idle_timeout_mins", &app::AccountSessionView::temp_idle_timeout_mins, 30u),
};
template <>
inline constexpr std::string_view record_name<app::AccountSessionView> = "AccountSessionView";

/// Every written form of the account, also where another record embeds it, leaves the
/// tokens out.
template <>
struct ValueWriter<app::AccountSessionView> {
  static void text(std::string& out, const app::AccountSessionView& account);
  static boost::json::value tree(const app::AccountSessionView& account);
};

}  // namespace tavo::json
