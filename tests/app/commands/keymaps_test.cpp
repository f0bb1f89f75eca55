#include "app/commands/keymaps.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "command_test_support.hpp"

namespace tavo::app::commands {
namespace {

TEST(BuiltinKeymapCommands, ListsTheFivePresetsInOrderWithTheirBindingCounts) {
  test::CommandCaller call;
  EXPECT_EQ(call("list_builtin_keymap_presets"),
            R"j([{"id":"open_world","name":"Open World (Action RPG)","binding_count":6},)j"
            R"j({"id":"moba","name":"MOBA (WASD + Abilities)","binding_count":4},)j"
            R"j({"id":"fps","name":"FPS (WASD + Shooter)","binding_count":5},)j"
            R"j({"id":"card","name":"Card / Turn-Based RPG","binding_count":4},)j"
            R"j({"id":"idle","name":"Idle / Loop Clicker","binding_count":3}])j");
}

TEST(BuiltinKeymapCommands, APresetThatCannotBeBuiltCountsNoBindings) {
  const core::BuiltinProfileInfo catalogue[] = {
      {"fps", "FPS", ""},
      {"retired", "Retired preset", ""},
  };
  const auto summaries = builtin_keymap_summaries(catalogue, kKeymapCountingPackage);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].binding_count, 5u);
  EXPECT_EQ(summaries[1].id, "retired");
  EXPECT_EQ(summaries[1].name, "Retired preset");
  EXPECT_EQ(summaries[1].binding_count, 0u);
  for (const auto& s : builtin_keymap_summaries(core::builtin_profile_catalogue(), "bad package"))
    EXPECT_EQ(s.binding_count, 0u) << s.id;
}

TEST(BuiltinKeymapCommands, BindsAPresetToTheGivenPackage) {
  test::CommandCaller call;
  const auto answer = call("get_builtin_keymap_profile", R"j({"presetId":"fps","packageName":"com.example.shooter"})j");
  ASSERT_FALSE(answer.starts_with("ERR")) << answer;
  EXPECT_TRUE(answer.starts_with(
      R"j({"schema_version":1,"package_name":"com.example.shooter","display_name":"FPS (WASD + Shooter)","bindings":[)j"))
      << answer;
  EXPECT_EQ(boost::json::parse(answer).at("bindings").as_array().size(), 5u);
}

TEST(BuiltinKeymapCommands, AnswersTheKeyMapModulesErrorTexts) {
  struct Case {
    std::string_view payload, error;
  };
  constexpr Case kCases[] = {
      {R"j({"presetId":"racing","packageName":"com.example.game"})j",
       R"j(ERR Invalid VM configuration: unknown builtin profile "racing"; known ids: open_world, moba, fps, card, idle)j"},
      {R"j({"presetId":"FPS","packageName":"com.example.game"})j",
       R"j(ERR Invalid VM configuration: unknown builtin profile "FPS"; known ids: open_world, moba, fps, card, idle)j"},
      {R"j({"presetId":"fps","packageName":"com.example game"})j",
       R"j(ERR Invalid VM configuration: package name "com.example game" may only contain ASCII letters, digits, '.', '_' and '-')j"},
      {R"j({"presetId":"fps","packageName":"  "})j", "ERR Invalid VM configuration: package name must not be empty"},
  };
  test::CommandCaller call;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(call("get_builtin_keymap_profile", c.payload), c.error);
  }
}

}  // namespace
}  // namespace tavo::app::commands
