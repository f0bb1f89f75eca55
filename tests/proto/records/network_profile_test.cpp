/*
 * Covers the network profile from both sides: reading and writing it as JSON, and bringing its
 * values into range with sanitized(). Reading checks only types and integer widths, so a profile
 * can hold odd values until it is sanitized. The later tests fill a profile by hand, sanitize it
 * and compare the limits, the STUN server list and the cloud URLs.
 */
#include "proto/records/network_profile.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::proto::records {
namespace {

Result<DynamicNetworkProfile> read(std::string_view text) {
  return json::read_json<DynamicNetworkProfile>(text);
}

TEST(NetworkProfileRecord, ReadsDefaultsAndRefusesBadValues) {
  // No member is required in either form, so an empty object and an empty array both give the
  // default profile.
  for (std::string_view empty : {"{}", "[]"}) {
    const auto r = read(empty);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, DynamicNetworkProfile{});
  }
  // The unknown key holds nested data that must be skipped whole for `revision` after it to be
  // found. A null URL reads as absent.
  const auto skipped = read(R"({"future":{"nested":[1,{"x":null}]},"revision":7,"preferred_cloud_base_url":null})");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->revision, 7u);
  EXPECT_EQ(skipped->preferred_cloud_base_url, std::nullopt);

  struct Case {
    std::string_view text, error;
  };
  // A repeated known key is an error, not a case of the last value winning. Numbers outside the
  // member's width are refused too: 300 does not fit a u8 and is not cut down to 44.
  const Case kCases[] = {
      {R"({"revision":1,"revision":2})", "duplicate field `revision`"},
      {R"({"relay_parallel_lanes":300})", "invalid value: integer `300`, expected u8"},
      {R"({"stun_timeout_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"stun_timeout_ms":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"stun_timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"stun_servers":"a:1"})", "invalid type: string \"a:1\", expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct DynamicNetworkProfile"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto r = read(c.text);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, so whatever may follow it is not pinned down
    // here.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(NetworkProfileRecord, WritesEveryTuningKeyAndLeavesAbsentUrlsOut) {
  const DynamicNetworkProfile d;
  std::string compact;
  json::write_record_text(compact, d);
  const auto obj = boost::json::parse(compact).as_object();
  // This count has to change whenever a key that is written by default is added or removed. The
  // two cloud URL members are not part of it, because an unset URL and an empty fallback list
  // leave no key behind.
  EXPECT_EQ(obj.size(), 34u);
  EXPECT_FALSE(obj.contains("preferred_cloud_base_url"));
  EXPECT_FALSE(obj.contains("fallback_cloud_base_urls"));
  EXPECT_TRUE(compact.starts_with(R"({"revision":1,"profile_label":"balanced_default","updated_at_ms":0,)"));

  DynamicNetworkProfile p;
  p.stun_servers = {"a:1"};
  p.fallback_cloud_base_urls = {"https://b"};
  const std::string pretty = json::write_record_text_indented(p);
  EXPECT_NE(pretty.find("\n  \"stun_servers\": [\n    \"a:1\"\n  ],\n"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("\n  \"fallback_cloud_base_urls\": [\n    \"https://b\"\n  ]\n}"));
  // Parsing the indented text must give back the same profile, including the single fallback URL.
  // Reading does not sanitize, so the values return as they were set.
  EXPECT_EQ(*read(pretty), p);
}

TEST(NetworkProfileRecord, SanitizedBringsValuesIntoBounds) {
  // Each value is set outside its range, apart from the height of 0. Limits belong to the member,
  // not to the unit: the same 100 ms rises to 150 for the LAN probe but to 250 for the WAN probe.
  // A label of blanks only is replaced by the default.
  DynamicNetworkProfile in;
  in.revision = 0;
  in.profile_label = "   ";
  in.stun_timeout_ms = 0;
  in.lan_probe_timeout_ms = 100;
  in.wan_probe_timeout_ms = 100;
  in.lan_head_start_ms = 5000;
  in.relay_p2p_tiebreak_ms = 1000;
  in.wan_max_inflight_kb = 10;
  in.multi_viewer_fps_cap = 200;
  in.relay_parallel_lanes = 0;
  in.wan_max_height_px = 500;
  in.relay_max_height_px = 0;
  in.lan_auto_bitrate_kbps = 1;
  in.relay_auto_bitrate_kbps = 90000;
  const auto s = in.sanitized();
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.profile_label, "balanced_default");
  EXPECT_EQ(s.stun_timeout_ms, 60u);
  EXPECT_EQ(s.lan_probe_timeout_ms, 150u);
  EXPECT_EQ(s.wan_probe_timeout_ms, 250u);
  EXPECT_EQ(s.lan_head_start_ms, 1500u);
  EXPECT_EQ(s.relay_p2p_tiebreak_ms, 800u);
  EXPECT_EQ(s.wan_max_inflight_kb, 160u);
  EXPECT_EQ(s.multi_viewer_fps_cap, 144u);
  EXPECT_EQ(s.relay_parallel_lanes, 1u);
  EXPECT_EQ(s.wan_max_height_px, 720u);
  // Zero is a value of its own for the relay height and survives, while the WAN height of 500 is
  // raised to 720.
  EXPECT_EQ(s.relay_max_height_px, 0u);
  EXPECT_EQ(s.lan_auto_bitrate_kbps, 1500u);
  EXPECT_EQ(s.relay_auto_bitrate_kbps, 50000u);
  // Now the opposite ends: 9 lanes drop to 8, a height of 4000 to 2160 and a timeout of 5000 to
  // 1500. The label keeps its outer spaces, so trimming only decides whether it is blank.
  in.relay_parallel_lanes = 9;
  in.wan_max_height_px = 4000;
  in.stun_timeout_ms = 5000;
  in.profile_label = " word ";
  EXPECT_EQ(in.sanitized().relay_parallel_lanes, 8u);
  EXPECT_EQ(in.sanitized().wan_max_height_px, 2160u);
  EXPECT_EQ(in.sanitized().stun_timeout_ms, 1500u);
  EXPECT_EQ(in.sanitized().profile_label, " word ");
  // Already sane values come back unchanged.
  EXPECT_EQ(DynamicNetworkProfile{}.sanitized(), DynamicNetworkProfile{});
}

TEST(NetworkProfileRecord, StunServerList) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::string long_entry = std::string(125, 'a') + ":3478";  // 129 bytes
  // Entries are trimmed, then dropped if they are empty or have no colon, and at most six are kept
  // in their given order. The default list steps in only when nothing is left, so one good entry
  // is enough to keep it out. The longest entry kept here has 123 + 5 = 128 bytes.
  const Case kCases[] = {
      {{"", "nocolon", "  192.0.2.7:3478 "}, {"192.0.2.7:3478"}},
      {{"a:1", "b:1", "c:1", "d:1", "e:1", "f:1", "g:1", "h:1"}, {"a:1", "b:1", "c:1", "d:1", "e:1", "f:1"}},
      {{"", "x", long_entry}, default_stun_servers()},
      {{std::string(123, 'a') + ":3478"}, {std::string(123, 'a') + ":3478"}},  // 128 bytes
  };
  for (const auto& c : kCases) {
    DynamicNetworkProfile p;
    p.stun_servers = c.in;
    EXPECT_EQ(p.sanitized().stun_servers, c.out);
  }
  EXPECT_EQ(default_stun_servers().size(), 3u);
}

TEST(NetworkProfileRecord, CloudUrlRule) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case kCases[] = {
      {"  https://api.example.com///  ", "https://api.example.com"},
      {"http://127.0.0.1:8443/", "http://127.0.0.1:8443"},
      {"http://localhost", "http://localhost"},
      {"http://api.example.com", std::nullopt},
      {"HTTPS://api.example.com", std::nullopt},
      {"https://", std::nullopt},
      // The host is compared exactly, never as a prefix of the text.
      {"http://127.0.0.1.evil.example", std::nullopt},
      {"http://localhost.evil.example/", std::nullopt},
      {"http://localhost@evil.example", std::nullopt},
      {"http://localhost:80@evil.example", std::nullopt},
      {"http://127.0.0.1evil/", std::nullopt},
      {"http://[::1]:8080", std::nullopt},  // admitted only by a verified directive
      {"https://" + std::string(248, 'a'), "https://" + std::string(248, 'a')},  // 256 bytes
      {"https://" + std::string(249, 'a'), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitized_cloud_base_url(c.in), c.out);
  }
  DynamicNetworkProfile p;
  p.preferred_cloud_base_url = "https://a.example/";
  p.fallback_cloud_base_urls = {"https://1", "http://evil", "https://2", "https://3", "https://4",
                                "https://5", "https://6", "https://7"};
  const auto s = p.sanitized();
  EXPECT_EQ(s.preferred_cloud_base_url, "https://a.example");
  EXPECT_EQ(s.fallback_cloud_base_urls,
            (std::vector<std::string>{"https://1", "https://2", "https://3", "https://4", "https://5", "https://6"}));
  // This variant drops all cloud URLs, even those that pass the URL rule. Putting them back by
  // hand must make it equal to the sanitized profile, which shows that nothing else differs
  // between the two.
  auto u = p.sanitized_untrusted();
  EXPECT_EQ(u.preferred_cloud_base_url, std::nullopt);
  EXPECT_TRUE(u.fallback_cloud_base_urls.empty());
  u.preferred_cloud_base_url = s.preferred_cloud_base_url;
  u.fallback_cloud_base_urls = s.fallback_cloud_base_urls;
  EXPECT_EQ(u, s);
}

}  // namespace
}  // namespace tavo::proto::records
