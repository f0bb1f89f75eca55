#include "app/state/account.hpp"

#include "app/base/small_file.hpp"
#include "app/state/cloud_seams.hpp"
#include "app/state/strict_read.hpp"
#include "json/writer.hpp"

namespace tavo::app {
namespace {

constexpr std::string_view kAccountFile = "account.json";
// A lease's policy is the cloud's to shape; a megabyte leaves it room.
constexpr std::size_t kMaxAccountBytes = 1 << 20;

}  // namespace

std::string_view default_trust_mode_str() { return "trusted"; }

std::string write_account_json(const AccountSessionView& account) {
  std::string out;
  json::write_value_text(out, account);
  return out;
}

std::string account_file_text(const AccountSessionView& account) {
  return json::indent_json_text(write_account_json(account));
}

Result<AccountSessionView> read_account_json(std::string_view text) {
  return read_file_record<AccountSessionView>(text);
}

AccountSessionView load_account(const std::filesystem::path& data_dir) {
  return load_file_record<AccountSessionView>(data_dir / kAccountFile, kMaxAccountBytes);
}

Result<void> save_account(const std::filesystem::path& data_dir, const AccountSessionView& account) {
  init_cloud_authority_cache_dir(data_dir);
  return write_small_file(data_dir / kAccountFile, account_file_text(account));
}

}  // namespace tavo::app

namespace tavo::json {
namespace {

app::AccountSessionView without_tokens(const app::AccountSessionView& account) {
  app::AccountSessionView out = account;
  out.access_token.reset();
  out.refresh_token.reset();
  return out;
}

}  // namespace

void ValueWriter<app::AccountSessionView>::text(std::string& out, const app::AccountSessionView& account) {
  // Absent optionals without a null form are left out, so the tokens vanish here.
  write_record_text(out, without_tokens(account));
}

boost::json::value ValueWriter<app::AccountSessionView>::tree(const app::AccountSessionView& account) {
  return write_record(without_tokens(account));
}

}  // namespace tavo::json
