// The command access table: which built-in commands pass, from which windows, and the
// exact refusal text.
#include <gtest/gtest.h>

#include "app/shell/access_table.hpp"

namespace tavo::app::shell {
namespace {

// Runs rows of command, calling window and expected outcome through the built-in
// CommandAccessTable, then checks the table's contents and the glob matching on its own. check
// returns std::nullopt for a call that passes and the refusal text for one that does not, while
// resolve returns the matching entries themselves. Whether a call passes depends on three things
// together: the command name, the window label and whether the page is local.
struct AclCase {
  std::string_view command;
  std::string_view window;
  bool admitted;
};

// Labels match whole or by prefix, with case kept: remote-standalone- passes with nothing after
// the dash, the same text without the dash does not, and mainx shows that main is not a prefix.
// The last three rows name a command outside the plugins, which passes even from an unknown or
// empty label.
constexpr AclCase kAclCases[] = {
    {"plugin:event|listen", "main", true},
    {"plugin:event|listen", "mainx", false},
    {"plugin:event|listen", "other", false},
    {"plugin:event|listen", "remote-standalone-", true},
    {"plugin:event|listen", "remote-standalone-42", true},
    {"plugin:event|listen", "remote-vm-a", true},
    {"plugin:event|listen", "settings", true},
    {"plugin:event|listen", "settings-2", true},
    {"plugin:event|listen", "remote-standalone", false},
    {"plugin:event|listen", "Settings", false},
    {"plugin:event|listen", "", false},
    {"plugin:window|set_fullscreen", "main", true},
    {"plugin:window|start_dragging", "main", true},
    {"plugin:window|maximize", "main", false},
    {"plugin:window|set_title", "main", false},
    {"plugin:window|toggle_maximize", "main", false},
    {"plugin:app|version", "crash-dialog", true},
    {"plugin:app|app_version", "host-guard-banner", true},
    {"plugin:shell|open", "main", false},
    {"plugin:app|Version", "main", false},
    {"get_hot_ui_boot_descriptor", "main", true},
    {"get_hot_ui_boot_descriptor", "no-such-window", true},
    {"get_hot_ui_boot_descriptor", "", true},
};

TEST(CommandAccessTable, AdmitsAndRefusesByCommandAndWindow) {
  const auto table = CommandAccessTable::built_in();
  for (const auto& c : kAclCases) {
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window));
    // The origin is local in each row, so a refusal here comes from the command or the window.
    const auto refusal = table.check(c.command, {.window_label = c.window, .webview_label = "", .local_origin = true});
    if (c.admitted) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(CommandAccessTable, HoldsTheResolvedCommandsWithOneEntryEachButIsFullscreen) {
  const auto table = CommandAccessTable::built_in();
  EXPECT_EQ(table.allowed().size(), 103u);
  EXPECT_TRUE(table.denied().empty());
  std::map<std::string, std::size_t> per_group;
  for (const auto& [name, entries] : table.allowed()) {
    // Names have the form plugin:group|command, and 7 is the length of "plugin:". For
    // plugin:window|is_fullscreen the bar is at 13, and 13 - 7 = 6 characters give "window".
    ++per_group[name.substr(7, name.find('|') - 7)];
    EXPECT_EQ(entries.size(), name == "plugin:window|is_fullscreen" ? 2u : 1u) << name;
    for (const auto& e : entries) {
      EXPECT_EQ(e.windows.size(), 7u);
      EXPECT_TRUE(e.webviews.empty());
    }
  }
  // The groups add up to the total above: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 39 = 103.
  const std::map<std::string, std::size_t> expected = {{"app", 8},  {"event", 4}, {"image", 5},
                                                       {"menu", 22}, {"path", 8},  {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 39}};
  EXPECT_EQ(per_group, expected);
  // Two identical entries still admit the call once: the caller runs it on any match.
  EXPECT_EQ(table.resolve("plugin:window|is_fullscreen", {.window_label = "main"}).size(), 2u);
}

TEST(CommandAccessTable, PagesFromElsewhereReachNothing) {
  const auto table = CommandAccessTable::built_in();
  // The main window may call plugin:app|version from a local page, so the origin alone causes the
  // refusal.
  const CallerIdentity remote{.window_label = "main", .webview_label = "main", .local_origin = false};
  EXPECT_EQ(table.check("plugin:app|version", remote), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(table.check("get_ui_preferences", remote), "Command get_ui_preferences not allowed by ACL");
}

TEST(GlobPattern, StarMatchesAnyRunAndTheRestIsExact) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A star also matches an empty run, as in a* against a. For a*c against abcbc it must run past
  // the first c to reach the last one, and a*b*c refuses acb because no c follows the b.
  constexpr Case kCases[] = {
      {"a*", "a", true},     {"a*", "abc", true},  {"a*", "ba", false},   {"*", "", true},
      {"*b*", "abc", true},  {"*b*", "ac", false}, {"a*c", "ac", true},   {"a*c", "abcbc", true},
      {"a*b*c", "abc", true}, {"a*b*c", "acb", false}, {"ab", "ab", true}, {"ab", "Ab", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.match);
  }
}

}  // namespace
}  // namespace tavo::app::shell
