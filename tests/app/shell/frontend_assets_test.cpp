// The embedded front-end as the shell serves it: decoding, the lookup fallbacks, content
// types and the policy of HTML pages.
#include <gtest/gtest.h>

#include "app/shell/app_config.hpp"
#include "app/shell/frontend_assets.hpp"
#include "shell_fixture.hpp"

namespace tavo::app::shell {
namespace {

// Builds small front-ends in memory, decodes them into an AssetTable and checks what a path
// resolves to, then tests content types and the policy text made for a page. find wants the exact
// key, while lookup goes on to the fallbacks. page_policy takes the page by reference because it
// may rewrite it: nonce placeholders are replaced in the page, and the same nonces go into the
// returned policy.
TEST(AssetTable, LooksUpKeysThenTheFallbacks) {
  auto fixture = test::FixtureFrontend::app();
  auto table = AssetTable::decode(fixture.frontend());
  ASSERT_TRUE(table) << table.error();
  struct Case {
    std::string_view path, key;
  };
  constexpr Case kCases[] = {
      {"/assets/index-A1.js", "/assets/index-A1.js"},
      {"/", "/index.html"},
      {"/devices/settings", "/index.html"},  // a route of the page
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/ASSETS/index-A1.js", "/index.html"},  // keys are exact, case included
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto* a = table->lookup(c.path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->key, c.key);
  }
  // find has no fallbacks, so /about is missing here although lookup resolves it to /about.html.
  EXPECT_EQ(table->find("/about"), nullptr);
  EXPECT_EQ(table->lookup("/assets/index-A1.js")->bytes, "console.log('boot');");
}

TEST(AssetTable, ACorruptOrTruncatedStreamIsABuildFault) {
  test::FixtureFrontend f;
  // add_raw hands the bytes on as they are, so the decoder meets text that was never compressed.
  f.add_raw("/broken.js", "not brotli at all");
  auto broken = AssetTable::decode(f.frontend());
  ASSERT_FALSE(broken);
  EXPECT_EQ(error_code(broken.error()), "ASSET_DECODE");

  test::FixtureFrontend good;
  good.add("/a.js", std::string(5000, 'x') + "tail");
  auto frontend = good.frontend();
  // Without its last byte the stream begins well but never finishes. decode must report that as an
  // error and not return the part it could read.
  std::string cut(reinterpret_cast<const char*>(frontend.assets[0].brotli.data()), frontend.assets[0].brotli.size() - 1);
  test::FixtureFrontend truncated;
  truncated.add_raw("/a.js", cut);
  EXPECT_FALSE(AssetTable::decode(truncated.frontend()));
}

TEST(AssetTable, ContentTypesByExtension) {
  struct Case {
    std::string_view path, type;
  };
  // The extension comes from the last path segment: in /a.js/x the dot belongs to a folder, so the
  // path gets the same default type as /LICENSE, which has none.
  constexpr Case kCases[] = {{"/index.html", "text/html; charset=utf-8"},
                             {"/assets/a.js", "text/javascript; charset=utf-8"},
                             {"/assets/a.css", "text/css; charset=utf-8"},
                             {"/tavo-ui-entry.json", "application/json"},
                             {"/icon.svg", "image/svg+xml"},
                             {"/assets/m.wasm", "application/wasm"},
                             {"/manifest.webmanifest", "application/manifest+json"},
                             {"/LICENSE", "application/octet-stream"},
                             {"/a.js/x", "application/octet-stream"}};
  for (const auto& c : kCases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// Cuts the policy at semicolons and returns the words of the named directive, its own name first,
// or an empty vector if it is absent. For "a x; b y" and the name b the result is b, y.
std::vector<std::string> directive(std::string_view policy, std::string_view name) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    // The added space keeps script-src from matching a longer name such as script-src-elem. It
    // also means that a directive with no values is not found.
    if (d.starts_with(std::string(name) + " ")) {
      std::size_t p = 0;
      while (p < d.size()) {
        std::size_t q = d.find(' ', p);
        if (q == std::string_view::npos) q = d.size();
        words.emplace_back(d.substr(p, q - p));
        p = q + 1;
      }
    }
    // After the last directive end equals the policy's size, so start moves past it and the loop
    // stops.
    start = end + 1;
  }
  return words;
}

TEST(PagePolicy, AddsTheScriptHashesAndNothingElse) {
  const std::vector<std::string> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
  std::string page = "<html></html>";
  const std::string policy = page_policy(kContentSecurityPolicy, page, hashes, {});
  const auto script = directive(policy, "script-src");
  // The hashes follow the sources already there, in the order given.
  const std::vector<std::string> expected = {"script-src", "'self'", "tavoota:", "http://tavoota.localhost",
                                             "https://tavoota.localhost", "'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(script, expected);
  EXPECT_EQ(policy.find("'nonce-"), std::string::npos);
  // Browsers ignore 'unsafe-inline' in a directive that also holds a hash or nonce, so hashes
  // added to style-src would block the inline styles it allows.
  const auto style = directive(policy, "style-src");
  EXPECT_NE(std::find(style.begin(), style.end(), "'unsafe-inline'"), style.end());
  EXPECT_EQ(directive(policy, "connect-src"), directive(kContentSecurityPolicy, "connect-src"));
  // A page without a placeholder brings in no random nonce, so equal input gives an equal policy.
  std::string again = "<html></html>";
  EXPECT_EQ(page_policy(kContentSecurityPolicy, again, hashes, {}), policy);
}

TEST(PagePolicy, EachPlaceholderGetsAFreshNonceInPageAndPolicy) {
  std::string first = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>";
  // The copy is taken before page_policy rewrites first, so both calls start from the same page.
  std::string second = first;
  const std::string p1 = page_policy("script-src tavoota:; style-src 'unsafe-inline'", first, {}, {});
  const std::string p2 = page_policy("script-src tavoota:; style-src 'unsafe-inline'", second, {}, {});
  EXPECT_EQ(first.find(kScriptNoncePlaceholder), std::string::npos);
  // nonce=" is seven characters long, so n1 starts at the value itself and the next quote ends it.
  const auto n1 = first.substr(first.find("nonce=\"") + 7);
  const auto nonce = n1.substr(0, n1.find('"'));
  // The nonce read from the page must be the one in the policy, or a browser would refuse the
  // script. 'self' is added as well, since this script-src came without it.
  EXPECT_NE(p1.find("script-src tavoota: 'self' 'nonce-" + nonce + "'"), std::string::npos) << p1;
  EXPECT_NE(first, second);
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1.substr(p1.find("; style-src")), "; style-src 'unsafe-inline'");
}

}  // namespace
}  // namespace tavo::app::shell
