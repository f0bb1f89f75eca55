// An agent's captures across the real programs: a hosting `tavo-remote` whose shared
// screen comes from the broadcast ring, and a controller `tavo-remote` whose MCP gateway
// the test speaks plain HTTP JSON-RPC to. When the shared screen changes size, the next
// capture raises the host's epoch, and a token taken before answers that the epoch
// changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

#include "support/app_program.hpp"
#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test::capture_epoch {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

RgbaPicture plain_picture(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  RgbaPicture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, shade)};
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  return p;
}

fs::path private_dir(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

/// JSON-RPC to a gateway with curl: the body's JSON, or null.
class GatewayClient {
 public:
  GatewayClient(std::string curl, std::uint16_t port, std::string token)
      : curl_(std::move(curl)), url_("http://127.0.0.1:" + std::to_string(port) + "/mcp"), token_(std::move(token)) {}

  /// The structured content of a tools/call and whether it is an error.
  std::pair<json::value, bool> call(std::string_view tool, json::object arguments) {
    const json::object request{{"jsonrpc", "2.0"},
                               {"id", ++id_},
                               {"method", "tools/call"},
                               {"params", json::object{{"name", tool}, {"arguments", std::move(arguments)}}}};
    const auto out = run_program({curl_, "-sS", "--max-time", "30", "-X", "POST", "-H", "Authorization: Bearer " + token_,
                                  "-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream",
                                  "--data-binary", json::serialize(request), url_},
                                 kProgramWait);
    if (!out) return {nullptr, true};
    boost::system::error_code ec;
    auto reply = json::parse(out->out, ec);
    if (ec || !reply.is_object() || !reply.as_object().contains("result")) return {json::value(out->out), true};
    const auto& result = reply.at("result").as_object();
    const bool failed = result.contains("isError") && result.at("isError") == json::value(true);
    return {result.contains("structuredContent") ? result.at("structuredContent") : json::value(nullptr), failed};
  }

 private:
  std::string curl_;
  std::string url_;
  std::string token_;
  int id_ = 0;
};

TEST(AgentCapture, ADisplayChangeRaisesTheEpochOfTheNextCapture) {
  TAVO_REQUIRE_PROGRAM(curl_path, "curl");
  TempDir base("tavo-capture-epoch");
  const fs::path host_data = private_dir(base / "host");
  const fs::path controller_data = private_dir(base / "controller");
  // The agent's screen capture allowed.
  store_hosting_settings(host_data, base.path(),
                         {std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt});
  // Sizes the ring's raw slot holds (972,000 bytes of NV12: 1280 x 720 and above do not
  // fit), both larger than the host's placeholder picture.
  LiveBroadcastProducer sharing(base / "app-group", plain_picture(640, 480, 40));
  RunningProgram host(host_data, base.path(), RunningProgram::argv(), {sharing.env()});
  const auto host_ready = host.line_starting(kProgramReadyPrefix);
  ASSERT_TRUE(host_ready) << host.seen();
  const std::uint16_t host_port = ready_line_port(*host_ready, "host=");
  ASSERT_NE(host_port, 0) << *host_ready;

  std::ofstream(controller_data / "mcp_policy.json")
      << R"({"gateway_enabled":true,"allow_agent_operate":false,"global_paused":false})";
  RunningProgram controller(controller_data, base.path(), RunningProgram::argv());
  const auto ready = controller.line_starting(kProgramReadyPrefix);
  ASSERT_TRUE(ready) << controller.seen();
  const std::uint16_t mcp_port = ready_line_port(*ready, "mcp=");
  ASSERT_NE(mcp_port, 0) << *ready;

  // The human connects once and the host is remembered; the agent is handed that session.
  const ProgramPage page(curl_path, controller);
  ASSERT_TRUE(page.found()) << controller.seen();
  const std::string page_token = ProgramPage::token_of(page.exchange());
  const std::string connected =
      page.post("/__tavo/invoke/connect_remote_host",
                R"({"addr":"127.0.0.1:)" + std::to_string(host_port) + R"(","securityPin":")" + kStoredHostPin +
                    R"(","remember":true})",
                page_token);
  ASSERT_TRUE(connected.ends_with("\n200")) << connected;
  const auto host_id = std::string(json::parse(connected.substr(0, connected.rfind('\n'))).at("host_id").as_string());

  GatewayClient agent(curl_path, mcp_port, read_text(controller_data / ".mcp_token"));
  const auto capture = [&] {
    auto [body, failed] = agent.call("tavo_screen_capture", {{"host_id", host_id}, {"max_edge", 320}});
    EXPECT_FALSE(failed) << json::serialize(body);
    return body;
  };
  const auto first = capture();
  ASSERT_TRUE(first.is_object()) << json::serialize(first);
  EXPECT_EQ(json::serialize(first.at("monitor_size")), "[640,480]");
  const auto epoch = first.at("epoch").to_number<std::uint64_t>();
  EXPECT_EQ(capture().at("epoch").to_number<std::uint64_t>(), epoch);

  sharing.show(plain_picture(800, 600, 200));
  // Captures until one sees the new size (the ring's next beat): that one raised the epoch.
  json::value bigger;
  for (int i = 0; i < 100; ++i) {
    auto body = capture();
    ASSERT_TRUE(body.is_object()) << json::serialize(body);
    if (json::serialize(body.at("monitor_size")) == "[800,600]") {
      bigger = std::move(body);
      break;
    }
    EXPECT_EQ(body.at("epoch").to_number<std::uint64_t>(), epoch);
  }
  ASSERT_TRUE(bigger.is_object()) << "the new size never came";
  EXPECT_EQ(bigger.at("epoch").to_number<std::uint64_t>(), epoch + 1);

  // A region drawn on the first picture: its token belongs to the old epoch.
  auto [refused, failed] =
      agent.call("tavo_screen_capture", {{"host_id", host_id},
                                         {"rect", json::object{{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}}},
                                         {"parent_snapshot_token", first.at("snapshot_token")}});
  EXPECT_TRUE(failed);
  ASSERT_TRUE(refused.is_object()) << json::serialize(refused);
  EXPECT_EQ(refused.at("error").at("code"), json::value("SNAPSHOT_EPOCH_CHANGED")) << json::serialize(refused);
  // A token of the new epoch is taken as a parent.
  auto [cropped, cropped_failed] =
      agent.call("tavo_screen_capture", {{"host_id", host_id},
                                         {"rect", json::object{{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}}},
                                         {"parent_snapshot_token", bigger.at("snapshot_token")}});
  EXPECT_FALSE(cropped_failed) << json::serialize(cropped);

  controller.stop();
  host.stop();
}

}  // namespace
}  // namespace tavo::test::capture_epoch
