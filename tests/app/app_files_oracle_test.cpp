// The account and preferences files against serde's derive (tests/support/serde_oracle):
// for the written files and their mutations, both sides accept the same texts with the
// same errors, and what they accept they write back identically in the file's layout.
// Not compared: the array form of the whole record, which our files refuse and serde's
// derive accepts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "app/state/account.hpp"
#include "app/state/ui_preferences.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::app::app_files_oracle_tests {
namespace {

// The peer's line escaping: backslashes doubled, line breaks as "\n".
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

template <class Read, class Rewrite>
std::string our_line(std::string_view text, Read read, Rewrite rewrite) {
  auto record = read(text);
  return record ? "OK " + escaped(rewrite(*record)) : "ERR " + record.error();
}

// Our line for a whole record in the array form.
bool array_form(const std::string& ours, std::string_view record) {
  return ours.find("invalid type: sequence, expected struct " + std::string(record)) != std::string::npos;
}

const std::vector<std::string> kValues = {
    "null", "true", "false", "-1", "0", "30", "4294967295", "4294967296", "1.5", "\"s\"", "\"temporary\"", "[]",
    "{}", "18446744073709551616", "\"\\ud800\"", "\"a\\u0000\\t\\\"\"", "{\"a\":1,\"a\":2}", "\"linux_server\"",
    "\"\xc3\xa9\"", "-0"};

TEST(AppFilesOracle, AccountFilesAgreeWithTheSerdePeer) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  AccountSessionView no_lease = test::signed_in_account();
  no_lease.lease.reset();
  no_lease.cloud_error = "offline";
  std::vector<std::string> seeds = {account_file_text(test::signed_in_account()), account_file_text({}),
                                    write_account_json(test::signed_in_account()), write_account_json(no_lease),
                                    R"({"signed_in":true,"access_token":"a","refresh_token":"r","x":{"y":[1]}})",
                                    R"({"signed_in":false,"temp_idle_timeout_mins":720,"trust_mode":"temporary"})"};
  const auto cases = test::serde_oracle_mutants(seeds, kValues);
  test::expect_agreement_with_serde_oracle(
      cases, "account",
      [](const std::string& text) { return our_line(text, read_account_json, account_file_text); },
      [](const std::string& ours, const std::string&) { return array_form(ours, "AccountSessionView"); });
}

TEST(AppFilesOracle, PreferenceFilesAgreeWithTheSerdePeer) {
  std::string why;
  if (!test::serde_oracle_available(why)) GTEST_SKIP() << why;
  auto file = [](const UiPreferencesView& p) { return ui_preferences_file_text(p); };
  std::vector<std::string> seeds = {file({}), file({"zh_CN", "dark", true}), file({std::nullopt, "light", false}),
                                    R"({"theme":"x","later":[{"a":null}],"language":"en-US"})"};
  const auto cases = test::serde_oracle_mutants(seeds, kValues);
  test::expect_agreement_with_serde_oracle(
      cases, "ui_preferences", [&](const std::string& text) { return our_line(text, read_ui_preferences_json, file); },
      [](const std::string& ours, const std::string&) { return array_form(ours, "UiPreferencesView"); });
}

}  // namespace
}  // namespace tavo::app::app_files_oracle_tests
