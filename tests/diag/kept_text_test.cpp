// Every place the log keeps a message's text, as a reader finds it there: the file as
// written, the snapshot a user copies or uploads, and the crash guard's breadcrumbs (its
// ring and the marker file that mirrors it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crash/guard.hpp"
#include "crash/guard_state.hpp"
#include "diag/diag_fixture.hpp"
#include "diag/diag_log.hpp"
#include "diag/snapshot.hpp"

namespace tavo::diag {
namespace {

using namespace std::string_literals;
using testing::read_text;

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct KeptCase {
  std::string message;
  std::vector<std::string> secret;  // pieces of the secret, none of which may be kept
  std::string stored;               // the stored text, where the case pins it ("" when not)
};

// Secret values with control characters before, inside and after them, NUL among them,
// bytes that are not UTF-8, and values that run across the windows a long message is
// scrubbed in (4 KiB, 16 KiB) and across its 64 KiB limit.
std::vector<KeptCase> kept_cases() {
  return {
      {"token=abc\x01hiddenpart ok", {"abc", "hiddenpart"}, "token=<REDACTED> ok"},
      {"password=\0leadingnul ok"s, {"leadingnul"}, "password=<REDACTED> ok"},
      {"secret=\x1b[0mQansi ok", {"Qansi", "[0m"}, "secret=<REDACTED> ok"},
      {"pin=Qab\x7fQcd ok", {"Qab", "Qcd"}, "pin=<REDACTED> ok"},
      {"access_token=Qab\xc2\x85Qcd ok", {"Qab", "Qcd"}, "access_token=<REDACTED> ok"},
      {"token=Qab\xc2\x9b" "31mQcd ok", {"Qab", "31mQcd"}, "token=<REDACTED> ok"},
      {"Bearer Qab\0Qcd ok"s, {"Qab", "Qcd"}, "Bearer <REDACTED> ok"},
      {"Bearer\x1bQab ok", {"Qab"}, "Bearer <REDACTED> ok"},
      {"bearer \x07\x07Qab ok", {"Qab"}, "bearer   <REDACTED> ok"},
      {"token=Qab\x01 ok", {"Qab"}, "token=<REDACTED> ok"},
      {"token=Qab\0"s, {"Qab"}, "token=<REDACTED>"},
      {"\x01token=Qab", {"Qab"}, "token=<REDACTED>"},
      {"x\x1btoken=Qab\x1b ok", {"Qab"}, "x token=<REDACTED> ok"},
      {"{\"password\":\"Qab\x01Qcd\"}", {"Qab", "Qcd"}, "{\"password\":\"<REDACTED>\"}"},
      {"{\"token\":\x1b\"Qab\"}", {"Qab"}, "{\"token\": \"<REDACTED>\"}"},
      {"token=Qab\xffQcd ok", {"Qab", "Qcd"}, "token=<REDACTED> ok"},
      {"password=\xc3Qab ok", {"Qab"}, "password=<REDACTED> ok"},
      {"\xfftoken=\x02Qab", {"Qab"}, "\xEF\xBF\xBDtoken=<REDACTED>"},
      // A value that begins with a NUL across the first window, and one with another control
      // character across the second: the text before each stores to few characters, so the
      // log reads on into the larger prefix.
      {"token=" + std::string(4084, 'a') + " password=\0"s + times("Qab", 100) + " ok", {"Qab"},
       "token=<REDACTED> password=<REDACTED> ok"},
      {"token=" + std::string(16'370, 'a') + " token=\x01" + times("Qab", 2000) + " ok", {"Qab"},
       "token=<REDACTED> token=<REDACTED> ok"},
      // a value that begins with a control character and runs past the scrub limit
      {"token=\x01" + times("Qab", 40'000), {"Qab"}, "token=<REDACTED>\u2026"},
      // a value that begins with a NUL past 64 KiB, where the message is cut
      {"token=" + std::string(60'000, 'a') + " pin=\0"s + times("Qab", 3000), {"Qab"},
       "token=<REDACTED> pin=<REDACTED>\u2026"},
  };
}

class KeptText : public testing::DiagLogTest {
 protected:
  void SetUp() override {
    testing::DiagLogTest::SetUp();
    crash::detail::reset_guard_state_for_testing();
    crash::init_in_process_crash_hooks("tavo-remote", "0.1.8.0065", dir.path());
    start();
  }
  void TearDown() override {
    crash::detail::reset_guard_state_for_testing();
    testing::DiagLogTest::TearDown();
  }

  /// Every text the log keeps, each named for where it is kept.
  std::vector<std::pair<std::string, std::string>> kept() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("file", current_text());
    out.emplace_back("snapshot", get_diagnostic_log_snapshot(400, false).log_text);
    out.emplace_back("alerts snapshot", get_diagnostic_log_snapshot(400, true).log_text);
    std::string crumbs;
    for (const auto& c : crash::crash_breadcrumbs_copy()) crumbs += c + "\n";
    out.emplace_back("breadcrumbs", crumbs);
    out.emplace_back("marker", read_text(dir.path() / crash::kGuardDirName /
                                         crash::active_marker_file_name(static_cast<std::uint32_t>(::getpid()))));
    return out;
  }
};

TEST_F(KeptText, NoPieceOfASecretIsKeptAnywhere) {
  for (const auto& c : kept_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.message.substr(0, 80)));
    clear_diagnostic_logs();
    record_diag(DiagLevel::warn, "t", c.message);
    const auto places = kept();
    for (const auto& [where, text] : places) {
      for (const auto& piece : c.secret) EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in the " << where;
      EXPECT_NE(text.find("[t] "), std::string::npos) << "the entry is in the " << where;
    }
    if (!c.stored.empty()) {
      const auto lines = testing::split_lines(places[0].second);
      ASSERT_EQ(lines.size(), 2u);  // the clearing's line, then this one
      EXPECT_EQ(lines[1].substr(lines[1].find("] [t] ") + 6), c.stored);
    }
  }
}

}  // namespace
}  // namespace tavo::diag
