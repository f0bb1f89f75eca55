// The device's own name: what reaches "device-name.txt", the local host's announced name
// and its stored custom name, and the status answered.
#include "app/commands/device_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "app/agent_host/host_security_settings.hpp"
#include "app/base/device_name.hpp"
#include "app/commands/async_command_fixture.hpp"
#include "app/commands/live_shell.hpp"

namespace tavo::app::commands::device_profile_test {
namespace {

class DeviceNameCommand : public test::AsyncCommandFixture {
 protected:
  // The answered status, or an empty object after an error.
  boost::json::object set_name(std::string_view payload) {
    const std::string answer = call("set_local_device_name", payload);
    EXPECT_FALSE(answer.starts_with("ERR")) << answer;
    if (answer.starts_with("ERR")) return {};
    return boost::json::parse(answer).as_object();
  }
  std::filesystem::path name_file() const { return state_->data_dir / "device-name.txt"; }
  std::optional<std::string> stored_custom_name() const {
    return load_host_security_settings(state_->agent_host->security_dir() / kHostSecurityFile).custom_device_name;
  }
  std::string file_text() const {
    std::ifstream in(name_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(DeviceNameCommand, ACustomNameIsStoredAnnouncedAndAnswered) {
  const auto status = set_name(R"({"deviceName":"  Office\u0007 iPad\t"})");
  EXPECT_EQ(status.at("host_name").as_string(), "Office iPad");
  EXPECT_EQ(status.at("host_id").as_string(), state_->agent_host->status_view().host_id);
  EXPECT_EQ(file_text(), "Office iPad");
  EXPECT_EQ(stored_custom_name(), "Office iPad");
  EXPECT_EQ(resolve_local_device_name(state_->data_dir), "Office iPad");

  // 60 visible characters keep their first 48; control characters inside do not count.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += static_cast<char>('a' + i % 26);
  const std::string with_controls = sixty.substr(0, 10) + "\\u0001\\u001f\\u007f" + sixty.substr(10);
  EXPECT_EQ(set_name(R"({"deviceName":")" + with_controls + "\"}").at("host_name").as_string(), sixty.substr(0, 48));
  EXPECT_EQ(file_text(), sixty.substr(0, 48));
  const auto chinese = set_name(R"({"deviceName":"我的手机"})");
  EXPECT_EQ(chinese.at("host_name").as_string(), "我的手机");
}

TEST_F(DeviceNameCommand, NoNameLeftPutsThePlatformNameBack) {
  const std::string detected = detect_local_device_name();
  for (const char* payload : {R"({"deviceName":null})", R"({"deviceName":""})", R"({"deviceName":" \u0003\t\u0085 "})",
                              R"({})"}) {
    SCOPED_TRACE(payload);
    set_name(R"({"deviceName":"Temporary"})");
    ASSERT_TRUE(std::filesystem::exists(name_file()));
    const auto status = set_name(payload);
    EXPECT_EQ(status.at("host_name").as_string(), detected);
    EXPECT_FALSE(std::filesystem::exists(name_file()));
    EXPECT_EQ(stored_custom_name(), std::nullopt) << "the host's custom-name setting is cleared";
  }
}

TEST_F(DeviceNameCommand, ThroughTheWebShell) {
  test::LiveShell shell(rt_->executor(), dispatcher_);
  const auto r = shell.invoke("set_local_device_name", R"({"deviceName":"Shell Phone"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::parse(r.body).at("host_name").as_string(), "Shell Phone");
  const auto refused = shell.invoke("set_local_device_name", R"({"deviceName":7})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "invalid args `deviceName` for command `set_local_device_name`: invalid type: integer `7`, expected a "
            "string");
}

}  // namespace
}  // namespace tavo::app::commands::device_profile_test
