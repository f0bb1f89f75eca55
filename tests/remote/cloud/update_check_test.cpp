// The update check and the changelog lookup against the test cloud: the view each release
// reply gives, the texts of each failure, the changelog list and its fallback; the
// package digest against sha256sum; Content-Range totals and the browser address check.

#include "remote/cloud/update_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/trusting_client.hpp"
#include "remote/net/net_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::remote::cloud::update_check_tests {
namespace {

namespace pc = proto::cloud;

pc::PublicChangelogEntry entry(std::string version, std::string title) {
  pc::PublicChangelogEntry e;
  e.version = std::move(version);
  e.date = "2026-01-02";
  e.product = "tavo-remote";
  e.title_zh = title + "（中文）";
  e.title_en = std::move(title);
  e.items_en = {"one", "two"};
  return e;
}

class UpdateCheck : public net::net_test::NetTest {
 protected:
  void SetUp() override {
    const auto ca = cloud_test::write_ca(dir_.path(), cloud_.ca_pem());
    http_ = cloud_test::trusting_client(ca);
    api_ = std::make_unique<CloudClient>(cloud_.base_url(), http_, http_);
  }

  Result<pc::AppUpdateCheckView> check(std::string current, std::string native = "1.1.9") {
    return run(check_latest_release(*api_, "tavo-remote", "ios", current,
                                    RunningVersions{std::move(native), current, std::nullopt}));
  }
  std::vector<test::RecordedRequest> changelog_requests() const {
    return cloud_.requests_to("GET /v1/public/changelogs");
  }

  test::TempDir dir_{"tavo-update-check"};
  test::TestCloud cloud_;
  HttpClientHandle http_;
  std::unique_ptr<CloudClient> api_;
};

TEST_F(UpdateCheck, EachReleaseReplyGivesItsView) {
  cloud_.set_changelogs("tavo-remote", {entry("1.0.0", "old"), entry("v1.2.0", "twelve"), entry("1.2.0", "dup"),
                                        entry("V1.2.0.7", "seven"), entry("1.3.0", "thirteen")});
  struct Case {
    const char* what;
    std::string body;
    std::string current;
    std::string native;
    bool has_update;
    std::string url;
    std::uint64_t size;
    bool major;
    std::string changelog_title;  // "" for none
  };
  const Case cases[] = {
      {"version only", R"({"version":"1.2.0"})", "1.1.9", "1.1.9", true, "", 0, true, "twelve"},
      {"blank address, second mirror primary",
       R"({"version":"1.2.0","downloadUrl":"   ","mirrors":[{"url":"https://a/x"},{"url":"https://b/x","primary":true}]})",
       "1.1.9", "1.1.9", true, "https://b/x", 0, true, "twelve"},
      {"no mirror primary", R"({"version":"1.2.0","mirrors":[{"url":"https://a/x"},{"url":"https://b/x"}]})",
       "1.1.9", "1.1.9", true, "https://a/x", 0, true, "twelve"},
      {"address given wins", R"({"version":"1.2.0","downloadUrl":"https://dl/x","mirrors":[{"url":"https://a/x","primary":true}]})",
       "1.1.9", "1.1.9", true, "https://dl/x", 0, true, "twelve"},
      {"bytes 0 beat MiB", R"({"version":"1.2.0","fileSizeBytes":0,"fileSizeMb":5})", "1.1.9", "1.1.9", true, "", 0,
       true, "twelve"},
      {"MiB alone", R"({"version":"1.2.0","fileSizeMb":5})", "1.1.9", "1.1.9", true, "", 5242880, true, "twelve"},
      {"null byte count", R"({"version":"1.2.0","fileSizeBytes":null,"fileSizeMb":2})", "1.1.9", "1.1.9", true, "",
       2097152, true, "twelve"},
      {"same version", R"({"version":"1.2.0","downloadUrl":"https://dl/x"})", "1.2.0", "1.2.0", false,
       "https://dl/x", 0, false, ""},
      {"fourth number counts", R"({"version":"1.2.0.7"})", "1.2.0.6", "1.2.0.6", true, "", 0, false, "seven"},
      {"newer minor is a new baseline", R"({"version":"1.3.0"})", "1.2.0.6", "1.2.0.6", true, "", 0, true,
       "thirteen"},
      {"older release", R"({"version":"1.0.0"})", "1.1.9", "1.1.9", false, "", 0, false, ""},
      {"no version text", R"({"version":"banana"})", "1.1.9", "1.1.9", false, "", 0, false, ""},
      {"newer without an entry", R"({"version":"2.0.0"})", "1.1.9", "1.1.9", true, "", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.set_release("tavo-remote", "ios", c.body);
    cloud_.clear_record();
    const auto view = check(c.current, c.native);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->has_update, c.has_update);
    EXPECT_EQ(view->update_mode, c.has_update ? "full_installer" : "none");
    EXPECT_EQ(view->download_url, c.url);
    EXPECT_EQ(view->file_size_bytes, c.size);
    EXPECT_EQ(view->is_major_baseline_update, c.major);
    EXPECT_EQ(view->current_version, c.current);
    EXPECT_EQ(view->native_version, c.native);
    EXPECT_EQ(view->product, "tavo-remote");
    EXPECT_EQ(view->platform_slot, "ios");
    EXPECT_EQ(view->authority_pubkey_hex, "");
    EXPECT_EQ(view->target_changelog ? view->target_changelog->title_en : "", c.changelog_title);
    // Only a newer release looks its changelog up.
    EXPECT_EQ(changelog_requests().empty(), !c.has_update);
  }
}

TEST_F(UpdateCheck, TheViewIsWrittenInItsKeyOrderWithTheChangelogLeftOutWhenAbsent) {
  cloud_.set_release("tavo-remote", "ios",
                     R"({"version":"1.2.0","publishedAt":"2026-02-03","fileName":"TaVo.ipa","fileSizeBytes":42,)"
                     R"("sha256":"ABC","downloadUrl":"https://dl/x"})");
  const auto view = check("1.2.0", "1.2.0");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(pc::write_cloud_json(*view),
            R"({"current_version":"1.2.0","latest_version":"1.2.0","has_update":false,"product":"tavo-remote",)"
            R"("platform_slot":"ios","file_name":"TaVo.ipa","file_size_bytes":42,"sha256":"ABC",)"
            R"("download_url":"https://dl/x","published_at":"2026-02-03","update_mode":"none",)"
            R"("is_major_baseline_update":false,"native_version":"1.2.0","active_ui_version":null,)"
            R"("authority_pubkey_hex":""})");
  // The query names the product and platform, percent-encoded.
  const auto sent = cloud_.requests_to("GET /v1/releases/latest");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().query(), "product=tavo-remote&platform=ios");
}

TEST_F(UpdateCheck, FailuresGiveTheirTexts) {
  struct Case {
    const char* what;
    test::ScriptedReply reply;
    std::string want_prefix;
    bool exact;
  };
  const Case cases[] = {
      {"404 whatever its body", test::ScriptedReply::json(404, R"({"error":"do not show me"})"),
       "检查更新返回状态 404 Not Found", true},
      {"503", test::ScriptedReply::text(503, "down"), "检查更新返回状态 503 Service Unavailable", true},
      {"no version", test::ScriptedReply::json(200, R"({"fileName":"x"})"),
       "解析更新信息失败: error decoding response body", false},
      {"not JSON", test::ScriptedReply::text(200, "<html>"), "解析更新信息失败: error decoding response body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.script("GET /v1/releases/latest", c.reply);
    const auto view = check("1.0.0");
    ASSERT_FALSE(view);
    if (c.exact) {
      EXPECT_EQ(view.error(), c.want_prefix);
    } else {
      EXPECT_TRUE(view.error().starts_with(c.want_prefix)) << view.error();
    }
  }
  // Nothing listens: the transport's text.
  CloudClient closed("https://127.0.0.1:1", http_, http_);
  const auto view = run(check_latest_release(closed, "tavo-remote", "ios", "1.0.0", {"1.0.0", "1.0.0", {}}));
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().starts_with("检查更新失败: ")) << view.error();
}

TEST_F(UpdateCheck, TheChangelogListAndItsFailures) {
  cloud_.set_changelogs("tavo remote", {entry("1.1.0", "b"), entry("1.0.0", "a")});
  // The product is trimmed, then percent-encoded.
  auto list = run(fetch_public_changelogs(*api_, "  tavo remote \t"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], entry("1.1.0", "b"));  // the cloud's order, every field
  EXPECT_EQ((*list)[1].version, "1.0.0");
  EXPECT_EQ(cloud_.requests_to("GET /v1/public/changelogs").back().query(), "product=tavo%20remote");

  struct Case {
    const char* what;
    test::ScriptedReply reply;
    std::string want;  // exact, or a prefix when ending in "…"
  };
  const Case cases[] = {
      {"empty object", test::ScriptedReply::json(200, "{}"), ""},
      {"error member", test::ScriptedReply::json(404, R"({"error":"no such product"})"), "no such product"},
      {"empty 502", test::ScriptedReply::text(502, ""), "HTTP 502 Bad Gateway"},
      {"not JSON", test::ScriptedReply::text(200, "nope"), "invalid changelogs json: …"},
      {"past 4 MiB", test::ScriptedReply::json(200, R"({"items":[],"pad":")" + std::string(4 << 20, 'x') + "\"}"),
       "fetch changelogs failed: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.script("GET /v1/public/changelogs", c.reply);
    list = run(fetch_public_changelogs(*api_, "tavo-remote"));
    if (c.want.empty()) {
      ASSERT_TRUE(list) << list.error();
      EXPECT_TRUE(list->empty());
    } else if (c.want.ends_with("…")) {
      ASSERT_FALSE(list);
      EXPECT_TRUE(list.error().starts_with(c.want.substr(0, c.want.size() - 3))) << list.error();
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), c.want);
    }
  }
  // A list just under the bound still reads.
  cloud_.script("GET /v1/public/changelogs",
                test::ScriptedReply::json(200, R"({"items":[],"pad":")" + std::string((4 << 20) - 64, 'x') + "\"}"));
  list = run(fetch_public_changelogs(*api_, "tavo-remote"));
  EXPECT_TRUE(list) << list.error();
}

TEST_F(UpdateCheck, ChangelogFallbackNormalisesBothSides) {
  cloud_.set_changelogs("tavo-remote", {entry("1.3.0", "x"), entry("v1.4.0", "lower v"), entry("1.4.0", "bare"),
                                        entry("VV1.5.0", "two letters")});
  struct Case {
    const char* what;
    std::string target;
    std::string want_title;  // "" for none
    bool asks;
  };
  const Case cases[] = {
      {"capital V between blanks", "  V1.4.0 ", "lower v", true},
      {"bare target, first match in list order", "1.4.0", "lower v", true},
      {"several letters", "v1.5.0", "two letters", true},
      {"no entry", "9.9.9", "", true},
      {"only the letter", " v ", "", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.clear_record();
    const auto found = run(resolve_target_changelog_fallback(*api_, std::nullopt, "tavo-remote", c.target));
    EXPECT_EQ(found ? found->title_en : "", c.want_title);
    EXPECT_EQ(changelog_requests().empty(), !c.asks);
  }
  // An entry at hand is kept, without a request.
  cloud_.clear_record();
  const auto kept = run(resolve_target_changelog_fallback(*api_, entry("0.1", "given"), "tavo-remote", "1.4.0"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title_en, "given");
  EXPECT_TRUE(changelog_requests().empty());
  // A failing list is no entry, not an error.
  cloud_.script("GET /v1/public/changelogs", test::ScriptedReply::text(500, "boom"));
  EXPECT_FALSE(run(resolve_target_changelog_fallback(*api_, std::nullopt, "tavo-remote", "1.4.0")));
}

TEST_F(UpdateCheck, TheManifestIsNeverAsked) {
  cloud_.set_release("tavo-remote", "ios", R"({"version":"1.2.0","downloadUrl":"https://dl/full"})");
  cloud_.script("GET /v1/releases/ota-manifest",
                test::ScriptedReply::json(200, R"({"recommended_action":"ui_hot","product":"tavo-remote"})"));
  const auto view = run(check_smart_app_update(*api_, "tavo-remote", "ios", {"1.1.0", "1.1.5", std::nullopt}));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->update_mode, "full_installer");
  EXPECT_EQ(view->current_version, "1.1.5");  // the effective version
  EXPECT_EQ(view->native_version, "1.1.0");
  EXPECT_EQ(view->download_url, "https://dl/full");
  EXPECT_TRUE(cloud_.requests_to("GET /v1/releases/ota-manifest").empty());
}

// ---- the package digest --------------------------------------------------------------

/// Bytes that differ from block to block, so a block hashed twice or left out shows.
void write_pattern(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(64 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& ch : chunk) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string sha256sum_of(const std::filesystem::path& p) {
  const std::string cmd = "sha256sum '" + p.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buf, n);
}

TEST(PackageDigest, MatchesSha256sumAroundTheBlockSize) {
  test::TempDir dir("tavo-digest");
  constexpr std::uint64_t kMiB = 1024 * 1024;
  for (const std::uint64_t size : {std::uint64_t{0}, kMiB - 1, kMiB, kMiB + 1, 100 * kMiB}) {
    SCOPED_TRACE(size);
    const auto path = dir.path() / ("f" + std::to_string(size));
    write_pattern(path, size);
    const auto got = compute_file_sha256_1mb(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, sha256sum_of(path));
    EXPECT_EQ(got->second, size);
    std::filesystem::remove(path);
  }
}

TEST(PackageDigest, OpenAndReadFailuresHaveTheirTexts) {
  test::TempDir dir("tavo-digest");
  const auto missing = compute_file_sha256_1mb(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取待校验更新包失败: ")) << missing.error();
  // A folder opens for reading but does not read.
  const auto folder = compute_file_sha256_1mb(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取更新包校验数据失败: ")) << folder.error();
}

// ---- Content-Range and the browser address -------------------------------------------

TEST(ContentRangeTotal, Table) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"bytes 0-1023/4096", 4096},
      {"bytes */4096", 4096},
      {"  bytes 0-1/ 77 ", 77},
      {"bytes 0-1/+12", 12},
      {"bytes 0-1/12/99", 12},
      {"bytes 0-1/*", std::nullopt},
      {"bytes 0-1/0", std::nullopt},
      {"bytes 0-1/-12", std::nullopt},
      {"bytes 0-1/++12", std::nullopt},
      {"bytes 0-1/", std::nullopt},
      {"bytes 0-1/12x", std::nullopt},
      {"bytes 0-1/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-1/18446744073709551616", std::nullopt},
      {"bytes 0-1023", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_content_range_total(value), want) << value;
}

TEST(ExternalUrlCheck, OnlyHttpsAndLoopbackWithAPortPass) {
  const std::string long_tail(2048 - std::string("https://a.test/").size(), 'p');
  const std::pair<std::string, std::string> cases[] = {
      // {url, what passes ("" for refused)}
      {"  https://example.net/dl/TaVo.ipa \n", "https://example.net/dl/TaVo.ipa"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://localhost:9/", "http://localhost:9/"},
      {"http://localhost:65535", "http://localhost:65535"},
      {"https://a.test/" + long_tail, "https://a.test/" + long_tail},
      {"https://a.test/" + long_tail + "q", ""},
      {"http://localhost/", ""},
      {"http://localhost:/", ""},
      {"http://localhost:0/", ""},
      {"http://localhost:65536/", ""},
      {"http://localhost:80@example.net/", ""},
      {"http://127.0.0.1:80.example.net/", ""},
      {"http://127.0.0.1.example.net:80/", ""},
      {"http://example.net/", ""},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"https://example.net/a b", ""},
      {"https://example.net/a\tb", ""},
      {"https://example.net/\x7f", ""},
      {"https://example.net/a\xc2\x85" "b", ""},
      {"https://example.net/a\xc2\x9f" "b", ""},
      {"https://example.net/a\xe3\x80\x80" "b", ""},
      {"https://example.net/\xe3\x80\x80", "https://example.net/"},  // trimmed like a blank
      {"HTTPS://example.net/", ""},
  };
  for (const auto& [url, want] : cases) {
    const auto got = check_external_https_url(url);
    if (want.empty()) {
      ASSERT_FALSE(got) << url << " (" << url.size() << " bytes)";
      EXPECT_EQ(got.error(), "refusing to open non-HTTPS or malformed external URL");
    } else {
      ASSERT_TRUE(got) << url;
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace tavo::remote::cloud::update_check_tests
