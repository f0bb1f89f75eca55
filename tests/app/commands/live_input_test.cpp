#include "app/commands/live_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_command_fixture.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::app::commands {
namespace {

using proto::records::RemoteTargetSummary;

class LiveInputTest : public test::LiveCommandFixture {
 protected:
  // The inputs the host has taken, once it has taken at least `want` (or after 10 s).
  std::uint64_t host_inputs_reaching(std::uint64_t want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t seen = state().agent_host->input_events_received();
    while (seen < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seen = state().agent_host->input_events_received();
    }
    return seen;
  }
};

TEST_F(LiveInputTest, EachActionReachesTheHostAsItsOwnPacket) {
  connect_as("h1");
  struct Case {
    const char* name;
    const char* payload;
    std::uint64_t packets;  // what the host receives
  };
  constexpr Case kCases[] = {
      {"send_remote_pointer", R"({"hostId":"h1","relative":false,"buttons":1,"xOrDx":-5,"yOrDy":2147483647})", 1},
      {"send_remote_wheel", R"({"hostId":"h1","lineUnits":true,"dx":0.5,"dy":-3})", 1},
      {"send_remote_gamepad", R"({"hostId":"h1","buttons":4294967295,"lx":-32768,"ly":32767,"rx":0,"ry":1,"lt":65535,"rt":0})", 1},
      {"send_remote_hid_key", R"({"hostId":"h1","usbHidUsage":4,"pressed":true,"modifiers":null})", 1},
      {"send_remote_hid_key", R"({"hostId":"h1","usbHidUsage":57,"pressed":true,"modifiers":0,"lockFlags":1})", 1},
      {"send_remote_nav", R"({"hostId":"h1","nav":"home"})", 1},
      {"send_remote_text", R"({"hostId":"h1","text":"héllo"})", 1},
      // An empty commit sends nothing.
      {"send_remote_text", R"({"hostId":"h1","text":""})", 0},
      {"send_remote_multitouch",
       R"({"hostId":"h1","slots":[{"slot":0,"tracking_id":3,"x":10,"y":20,"pressure":1000},[1,-1,0,0,0]],"normalized":false})", 1},
      // A packet without slots still goes out.
      {"send_remote_multitouch", R"({"hostId":"h1","slots":[],"normalized":true})", 1},
      {"send_remote_domain_event",
       R"({"hostId":"h1","targetId":"no-such-target","event":{"kind":"tap","slot":2,"x_norm":0.5,"y_norm":0.5,"pressed":true}})", 1},
  };
  std::uint64_t expected = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call(c.name, c.payload), "null");
    expected += c.packets;
    EXPECT_EQ(host_inputs_reaching(expected), expected);
  }
}

TEST_F(LiveInputTest, EveryInputNamesAMissingHostFirst) {
  constexpr const char* kCases[][2] = {
      {"send_remote_pointer", R"({"hostId":"zz","relative":true,"buttons":0,"xOrDx":1,"yOrDy":1})"},
      {"send_remote_wheel", R"({"hostId":"zz","lineUnits":false,"dx":1,"dy":1})"},
      {"send_remote_gamepad", R"({"hostId":"zz","buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0})"},
      {"send_remote_hid_key", R"({"hostId":"zz","usbHidUsage":4,"pressed":false})"},
      {"send_remote_nav", R"({"hostId":"zz","nav":"Back"})"},
      {"send_remote_text", R"({"hostId":"zz","text":""})"},
      {"send_remote_multitouch", R"({"hostId":"zz","slots":[],"normalized":true})"},
      {"send_remote_domain_event",
       R"({"hostId":"zz","targetId":"t","event":{"kind":"tap","slot":0,"x_norm":0,"y_norm":0,"pressed":false}})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(call(c[0], c[1]), "ERR host 'zz' is not connected") << c[0];

  auto client = connect_as("zz");
  client->disconnect();
  EXPECT_EQ(call(kCases[0][0], kCases[0][1]), "ERR host 'zz' disconnected");
}

TEST_F(LiveInputTest, NavigationTakesOnlyTheExactNames) {
  connect_as("h1");
  for (const char* nav : {"back", "home", "recents", "vol_up", "vol_down", "rotate", "wake", "lock"})
    EXPECT_EQ(call("send_remote_nav", std::string(R"({"hostId":"h1","nav":")") + nav + R"("})"), "null") << nav;
  EXPECT_EQ(host_inputs_reaching(8), 8u);

  for (const char* nav : {"Back", "HOME", " back", "lock ", "vol-up", "volUp", ""}) {
    EXPECT_EQ(call("send_remote_nav", std::string(R"({"hostId":"h1","nav":")") + nav + R"("})"),
              std::string("ERR unknown nav action '") + nav + "'");
  }
  EXPECT_EQ(state().agent_host->input_events_received(), 8u) << "nothing is sent for an unknown action";
}

TEST_F(LiveInputTest, AKeyWithoutModifiersHoldsNoModifier) {
  auto client = connect_as("h1");
  EXPECT_EQ(call("send_remote_hid_key", R"({"hostId":"h1","usbHidUsage":4,"pressed":true})"), "null");
  EXPECT_FALSE(client->held_inputs().modifiers.load());
  EXPECT_EQ(call("send_remote_hid_key", R"({"hostId":"h1","usbHidUsage":4,"pressed":false,"modifiers":2})"), "null");
  EXPECT_TRUE(client->held_inputs().modifiers.load()) << "a modifier given is remembered for release";
  EXPECT_EQ(host_inputs_reaching(2), 2u);
}

TEST(ProjectOntoTarget, UsesTheFirstTargetOfThatIdElseFullHd) {
  core::InputDomainEvent tap{core::Tap{.slot = 2, .x_norm = 0.5F, .y_norm = 0.25F, .pressed = true}};
  const std::vector<RemoteTargetSummary> targets = {
      {.id = "display:0", .resolution = {2560, 1440}},
      {.id = "phone", .resolution = {720, 1600}},
      {.id = "phone", .resolution = {100, 100}},
  };
  struct Case {
    std::string_view target_id;
    std::vector<RemoteTargetSummary> targets;
    std::uint32_t width, height;
  };
  const Case kCases[] = {
      {"phone", targets, 720, 1600},
      {"display:0", targets, 2560, 1440},
      {"Phone", targets, kFallbackTouchWidth, kFallbackTouchHeight},
      {"phone", {}, 1920, 1080},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target_id);
    const auto slot = project_onto_target(tap, c.targets, c.target_id);
    const auto want = core::project_to_resolution(tap, c.width, c.height);
    EXPECT_EQ(slot, (proto::wire::TouchSlotCommand{want.slot, want.tracking_id, want.x, want.y, want.pressure}));
    EXPECT_EQ(slot.x, c.width / 2);
    EXPECT_EQ(slot.y, c.height / 4);
  }
}

}  // namespace
}  // namespace tavo::app::commands
