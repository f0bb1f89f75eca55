// The request frame over a real session: scopes, replies, envelopes and bad input.

#include <gtest/gtest.h>

#include "remote/server/request_fixture.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;
using proto::records::StreamQualityPreset;

TEST_F(RequestTest, ScopesGateRequestsAndRefusalsAreAudited) {
  ASSERT_TRUE(start_host());
  files_->denied_scopes = {"desktop_view", "desktop_control", "file_transfer", "terminal_exec"};
  const auto said = talk({
      // No scope needed: targets, unsubscribing, stream quality and cursor capture.
      {req(msg::req::ListTargets{})},
      {req(msg::req::UnsubscribeStream{})},
      {req(msg::req::SetStreamQuality{"t", StreamQualityPreset::UltraLow})},
      {req(msg::req::SetCursorCapture{"t", true})},
      // Everything else is refused with the backend's text.
      {req(msg::req::ListFiles{"t"})},
      {req(msg::req::GetClipboard{"t"})},
      {req(msg::req::CaptureThumbnail{"t", 200})},
      {req(msg::req::ListTerminals{"t"})},
      {req(msg::req::OpenTcpTunnel{1, "t", "127.0.0.1", 80})},
  });
  ASSERT_EQ(said.size(), 9u);
  EXPECT_TRUE(said[0].as<evt::TargetsSnapshot>());
  EXPECT_EQ(said[1].as<evt::ActionOk>()->detail, "stopped");
  EXPECT_EQ(said[2].as<evt::ActionOk>()->detail, "UltraLow");
  EXPECT_EQ(said[3].as<evt::ActionOk>()->detail, "true");
  for (std::size_t i = 4; i < said.size(); ++i) {
    SCOPED_TRACE(i);
    auto* e = said[i].as<evt::Error>();
    ASSERT_TRUE(e) << said[i].text;
    EXPECT_EQ(e->code, "scope_denied");
    EXPECT_TRUE(e->message.starts_with("SCOPE_DENIED: ")) << e->message;
    EXPECT_EQ(said[i].req_id, i + 1);
  }
  auto events = files_->security_event_names();
  EXPECT_EQ(std::count(events.begin(), events.end(), "scope_denied"), 5);
}

TEST_F(RequestTest, TelemetryNeedsEitherViewOrTerminalScope) {
  ASSERT_TRUE(start_host());
  files_->denied_scopes = {"desktop_view"};
  auto said = talk({{req(msg::req::GetSystemTelemetry{"t"})}});
  EXPECT_EQ(error_code_of(said.at(0)), "telemetry_unavailable");  // past the scope check
  files_->locked([&] { files_->denied_scopes.insert("terminal_exec"); });
  said = talk({{req(msg::req::GetSystemTelemetry{"t"})}});
  EXPECT_EQ(error_code_of(said.at(0)), "scope_denied");
}

TEST_F(RequestTest, RepliesCarryTheRequestIdWithSortedKeys) {
  ASSERT_TRUE(start_host());
  std::vector<HostSaid> said;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await admitted();
    CO_ASSERT_TRUE(c);
    const auto set = req(msg::req::SetClipboard{"t", "x"});
    HostSaid reply = co_await ask(*c, set, 5);
    said.push_back(reply);
    const std::string texts[] = {R"({"method":"list_targets","req_id":-1})", R"({"method":"no_such_method"})",
                                 R"({"req_id":"5","method":"list_targets"})"};
    for (const auto& text : texts) {
      const bool sent = co_await c->send_json(text);
      CO_ASSERT_TRUE(sent);
      HostSaid next = co_await c->next_event();
      said.push_back(next);
    }
  });
  ASSERT_EQ(said.size(), 4u);
  // The fake backend refuses the clipboard: an error with the request's id, keys sorted.
  EXPECT_EQ(said[0].text, R"({"data":{"code":"clipboard_set_failed","message":"unsupported"},"event":"error","req_id":5})");
  EXPECT_TRUE(said[1].text.starts_with(R"({"event":"targets_snapshot","data":)")) << said[1].text;
  auto* bad = said[2].as<evt::Error>();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, "bad_request");
  EXPECT_TRUE(bad->message.starts_with("invalid RPC JSON: ")) << bad->message;
  EXPECT_FALSE(said[3].req_id.has_value());  // a text id is no id; the session went on
  EXPECT_TRUE(said[3].as<evt::TargetsSnapshot>());
}

}  // namespace
}  // namespace tavo::test
