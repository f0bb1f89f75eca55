// The compiled-in configuration: the window, the policy text and the versions.
#include <gtest/gtest.h>

#include "app/shell/app_config.hpp"
#include "app/shell/app_context.hpp"

namespace tavo::app::shell {
namespace {

// Pins the values that make_application_config and make_package_info return, and checks that
// generate_application_context brings configuration, access table and icon together. A deliberate
// change to the compiled-in configuration has to be repeated in the expected values here. The
// version parser is tested against to_string: text it accepts must print back unchanged.
TEST(ApplicationConfig, OneMainWindowAndThePolicyAsStored) {
  const auto c = make_application_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "TaVo Remote");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.size, (LogicalSize{1240, 780}));
  EXPECT_EQ(w.min_size, (LogicalSize{380, 540}));
  EXPECT_FALSE(w.max_size);
  // The comparison below still holds when the constant itself is edited; the length is what
  // notices such an edit, if it changes the size.
  EXPECT_EQ(c.security.csp.size(), 652u);
  EXPECT_EQ(c.security.csp, kContentSecurityPolicy);
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_EQ(c.product_name, "TaVo Remote");
  EXPECT_EQ(c.identifier, "com.tavovm.remote");
  EXPECT_EQ(c.build.dev_url, "http://localhost:1422/");
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
}

TEST(ApplicationConfig, ThePackageVersionIsTheThreePartOne) {
  const auto p = make_package_info();
  EXPECT_EQ(p.version, (SemanticVersion{0, 1, 8, "", ""}));
  EXPECT_EQ(to_string(p.version), "0.1.8");
  EXPECT_EQ(p.crate_name, "tavo-remote-app");
  // At four bytes a pixel, 4096 bytes hold 1024 pixels, as many as a 32 by 32 icon has.
  EXPECT_EQ(default_window_icon_rgba().size(), 4096u);
}

TEST(SemanticVersion, ParsesOnlyWholeVersions) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Refused are a fourth part, a leading zero, a missing part and a - or + with nothing after it.
  constexpr Case kCases[] = {{"0.1.8", true},       {"1.2.3-rc.1+b5", true}, {"0.1.8.0065", false},
                             {"01.1.8", false},     {"1.2", false},          {"1.2.3-", false},
                             {"1.2.3+", false},     {"", false},             {"a.b.c", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (v) EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(ApplicationContext, CarriesConfigurationTableAndFrontEnd) {
  const auto ctx = shell::generate_application_context();
  EXPECT_EQ(ctx.config.windows.size(), 1u);
  EXPECT_EQ(ctx.access.allowed().size(), 103u);
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_TRUE(ctx.frontend.assets.empty());
}

}  // namespace
}  // namespace tavo::app::shell
