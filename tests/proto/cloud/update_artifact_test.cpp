#include "proto/cloud/update_artifact.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "support/cloud_signing_keys.hpp"

namespace tavo::proto::cloud {
namespace {

namespace keys = tavo::test::cloud_keys;
using A = SignedClientOtaArtifact;

A signed_artifact() {
  A a;
  a.id = "art-1";
  a.product = "TaVo";
  a.kind = OtaArtifactKind::ui_bundle;
  a.platform = "Linux";
  a.channel = "Stable";
  a.version = "1.4.2.30";
  a.baseline_semver = "1.4.0";
  a.required_ipc_abi = 7;
  a.download_url = "https://dl.example.net/ui-1.4.2.30.zip";
  a.sha256_hex = std::string(64, 'A');
  a.file_size_bytes = 1'000'000;
  a.issued_at_ms = 1'000'000;
  a.expires_at_ms = 2'000'000;
  EXPECT_TRUE(A::sign_with_secret_hex(a, keys::kAuthoritySeed));
  return a;
}

TEST(ClientOtaArtifact, SignsNormalisedFields) {
  const auto a = signed_artifact();
  EXPECT_EQ(A::canonical_payload(a), "tavo-client-ota-v1:tavo:ui_bundle:linux:stable:1.4.2.30:1.4.0:7::"
                                     "https://dl.example.net/ui-1.4.2.30.zip:" +
                                         std::string(64, 'a') + ":1000000:1000000:2000000");
}

TEST(ClientOtaArtifact, ReportsTheFirstFailingStep) {
  const auto good = signed_artifact();
  auto with = [&](auto change) {
    auto a = good;
    change(a);
    return a;
  };
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    A artifact;
    std::uint64_t now;
    bool loopback;
    std::string_view error;  // "" for success; a prefix otherwise
  } cases[] = {
      {"valid", good, 1'500'000, false, ""},
      {"disabled and expired", with([](A& a) { a.enabled = false; }), 3'000'000, false, "OTA artifact is disabled"},
      {"300,000 ms early", good, 700'000, false, ""},
      {"300,001 ms early", good, 699'999, false, "OTA artifact manifest expired or not yet valid"},
      {"expiry instant", good, 2'000'000, false, "OTA artifact manifest expired or not yet valid"},
      {"no wrap near the top",
       with([](A& a) { a.issued_at_ms = kMax - 1; a.expires_at_ms = kMax; }), kMax - 10, false,
       "invalid client OTA Ed25519 signature: "},
      {"expired with a bad URL", with([](A& a) { a.download_url = "ftp://x"; }), 2'000'001, false,
       "OTA artifact manifest expired or not yet valid"},
      {"plain http", with([](A& a) { a.download_url = "http://dl.example.net/x"; }), 1'500'000, true,
       "OTA artifact download_url must use HTTPS"},
      {"loopback name prefix", with([](A& a) { a.download_url = "http://localhost.example.net/x"; }), 1'500'000,
       true, "OTA artifact download_url must use HTTPS"},
      {"loopback v6", with([](A& a) { a.download_url = "http://[::1]:8080/x"; }), 1'500'000, true,
       "OTA artifact download_url must use HTTPS"},
      {"loopback without the flag", with([](A& a) { a.download_url = "http://127.0.0.1:8080/x"; }), 1'500'000,
       false, "OTA artifact download_url must use HTTPS"},
      {"loopback with the flag", with([](A& a) { a.download_url = "http://127.0.0.1:8080/x"; }), 1'500'000, true,
       "invalid client OTA Ed25519 signature: "},
      {"white space before https", with([](A& a) { a.download_url = "  " + a.download_url; }), 1'500'000, false, ""},
      {"bundle at 24 MiB", with([](A& a) { a.file_size_bytes = 25'165'824; }), 1'500'000, false,
       "invalid client OTA Ed25519 signature: "},
      {"bundle over 24 MiB", with([](A& a) { a.file_size_bytes = 25'165'825; }), 1'500'000, false,
       "OTA artifact file_size_bytes out of allowed bounds"},
      {"patch at 128 MiB", with([](A& a) { a.kind = OtaArtifactKind::core_patch; a.file_size_bytes = 134'217'728; }),
       1'500'000, false, "invalid client OTA Ed25519 signature: "},
      {"127 bytes", with([](A& a) { a.file_size_bytes = 127; }), 1'500'000, false,
       "OTA artifact file_size_bytes out of allowed bounds"},
      {"63 digest digits", with([](A& a) { a.sha256_hex.pop_back(); }), 1'500'000, false,
       "OTA artifact sha256_hex must be 64 hex chars"},
      {"non-ASCII digest", with([](A& a) { a.sha256_hex.replace(0, 2, "\xc3\xa9"); }), 1'500'000, false,
       "OTA artifact sha256_hex must be 64 hex chars"},
      {"lower-case digest", with([](A& a) { a.sha256_hex = std::string(64, 'a'); }), 1'500'000, false, ""},
      {"identity key", with([](A& a) { a.signature_hex = keys::kIdentitySignature; }), 1'500'000, false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == "*") {
      keys::expect_outcome(A::verify_with_authority_pubkey(c.artifact, keys::kIdentityKey, c.now, c.loopback),
                           "bad authority pubkey: ");
      continue;
    }
    keys::expect_outcome(A::verify_with_authority_pubkey(c.artifact, keys::kAuthorityKey, c.now, c.loopback),
                         c.error);
  }
  keys::expect_outcome(A::verify_with_authority_pubkey(good, std::string_view(keys::kAuthorityKey).substr(1), 1'500'000, false),
                       "odd hex length");
}

TEST(ClientOtaArtifact, OnlySignedFieldsBreakTheSignature) {
  const auto good = signed_artifact();
  struct Case {
    const char* what;
    void (*change)(A&);
    bool breaks;
  } cases[] = {
      {"product case", [](A& a) { a.product = "TAVO"; }, false},
      {"platform case", [](A& a) { a.platform = "LINUX"; }, false},
      {"channel spaces", [](A& a) { a.channel = " stable "; }, false},
      {"version spaces", [](A& a) { a.version = " 1.4.2.30\t"; }, false},
      {"id", [](A& a) { a.id = "other"; }, false},
      {"enabled", [](A& a) { a.enabled = false; }, false},
      {"version case", [](A& a) { a.version = "1.4.2.30-RC"; }, true},
      {"download_url case", [](A& a) { a.download_url[8] = 'D'; }, true},
      {"min_native_version", [](A& a) { a.min_native_version = "1.0"; }, true},
      {"kind", [](A& a) { a.kind = OtaArtifactKind::core_patch; }, true},
      {"required_ipc_abi", [](A& a) { a.required_ipc_abi = 8; }, true},
      {"file_size_bytes", [](A& a) { a.file_size_bytes += 1; }, true},
      {"baseline_semver", [](A& a) { a.baseline_semver = "1.4.1"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = good;
    c.change(a);
    a.enabled = true;  // the withdrawn step would hide the signature step
    EXPECT_EQ(!A::verify_with_authority_pubkey(a, keys::kAuthorityKey, 1'500'000, false), c.breaks);
  }
}

TEST(ClientOtaArtifact, DecidesUiCompatibility) {
  const auto base = signed_artifact();
  struct Case {
    std::string_view min_native, client;
    bool fits;
  } cases[] = {
      {"", "1.4.2", true},          {"", "1.4.2.7", true},        {"", "v1.4.2.99", true},
      {"", "1.4.3", false},         {"1.4.2.5", "1.4.2.5", true}, {"1.4.2.5", "1.4.2.9", true},
      {"1.4.2.5", "1.4.2.4", false}, {"latest", "1.4.2", true},   {"latest", "1.4.2.7", true},
      {"", "not a version", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.min_native) + " / " + std::string(c.client));
    auto a = base;
    a.min_native_version = std::string(c.min_native);
    EXPECT_EQ(A::is_ui_compatible_with_client(a, c.client, 7), c.fits);
  }
  EXPECT_FALSE(A::is_ui_compatible_with_client(base, "1.4.2", 8));
  auto patch = base;
  patch.kind = OtaArtifactKind::core_patch;
  EXPECT_FALSE(A::is_ui_compatible_with_client(patch, "1.4.2", 7));
  auto bad_version = base;
  bad_version.version = "latest";
  EXPECT_FALSE(A::is_ui_compatible_with_client(bad_version, "1.4.2", 7));
  auto withdrawn = base;
  withdrawn.enabled = false;
  EXPECT_FALSE(A::is_ui_compatible_with_client(withdrawn, "1.4.2", 7));
}

TEST(ClientOtaManifest, ReadsByTheRecordRules) {
  const auto good = signed_artifact();
  std::string art;
  json::write_record_text(art, good);
  const auto back = json::read_json<A>(art);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, good);

  const std::string required = R"("product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"")";
  const auto minimal = json::read_json<ClientOtaManifestResponse>("{" + required + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->ui_bundle);
  EXPECT_FALSE(minimal->is_major_baseline_update);
  EXPECT_EQ(minimal->latest_full_size_bytes, 0u);
  EXPECT_EQ(minimal->latest_full_file_name, "");

  const auto full = json::read_json<ClientOtaManifestResponse>(
      "{" + required + R"(,"ui_bundle":)" + art + R"(,"core_patch":null,"latest_full_url":null,"target_changelog":null})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->ui_bundle);
  EXPECT_EQ(*full->ui_bundle, good);

  // The offered version's changelog entry is read as one: a bad entry fails the manifest.
  const std::string entry =
      R"({"version":"1.5.0","date":"2026-12-01","product":"p","title_zh":"z","title_en":"e","items_en":["a"]})";
  const auto with_log = json::read_json<ClientOtaManifestResponse>("{" + required + R"(,"target_changelog":)" + entry + "}");
  ASSERT_TRUE(with_log) << with_log.error();
  ASSERT_TRUE(with_log->target_changelog);
  EXPECT_EQ(with_log->target_changelog->version, "1.5.0");
  EXPECT_EQ(with_log->target_changelog->items_en, std::vector<std::string>{"a"});
  const auto bad_log =
      json::read_json<ClientOtaManifestResponse>("{" + required + R"(,"target_changelog":{"version":"1.5.0"}})");
  ASSERT_FALSE(bad_log);
  EXPECT_TRUE(bad_log.error().starts_with("missing field `date`")) << bad_log.error();

  std::string no_signature = art;
  no_signature.erase(no_signature.find(R"(,"signature_hex")"));
  no_signature += "}";
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"{}", "missing field `product` at line 1 column 2"},
      {R"({"product":"p"})", "missing field `platform_slot` at line 1 column 15"},
      {"{" + required + R"(,"latest_full_size_bytes":null})", "invalid type: null, expected u64"},
      {"{" + required + R"(,"latest_full_file_name":null})", "invalid type: null, expected a string"},
      {"{" + required + R"(,"ui_bundle":)" + no_signature + "}", "missing field `signature_hex`"},
      {R"(["p","s","k"])", "invalid length 3, expected struct ClientOtaManifestResponse with 13 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_json<ClientOtaManifestResponse>(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  EXPECT_TRUE(json::read_json<ClientOtaManifestResponse>(R"(["p","s","k","a"])"));

  struct ArtifactCase {
    std::string_view change, error;
  } artifact_cases[] = {
      {R"("kind":"UI_BUNDLE")", "unknown variant `UI_BUNDLE`, expected `ui_bundle` or `core_patch`"},
      {R"("required_ipc_abi":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("required_ipc_abi":5.0)", "invalid type: floating point `5.0`, expected u32"},
  };
  for (const auto& c : artifact_cases) {
    SCOPED_TRACE(c.change);
    const auto r = json::read_json<A>("{" + std::string(c.change) + "," + art.substr(1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  std::string as_object = art;
  as_object.replace(as_object.find(R"("kind":"ui_bundle")"), 18, R"("kind":{"core_patch":null})");
  const auto patch = json::read_json<A>(as_object);
  ASSERT_TRUE(patch) << patch.error();
  EXPECT_EQ(patch->kind, OtaArtifactKind::core_patch);
  std::string defaults = art;
  defaults.replace(defaults.find(R"(,"enabled":true)"), 15, "");
  defaults.replace(defaults.find(R"(,"min_native_version":"")"), 24, "");
  const auto defaulted = json::read_json<A>(defaults);
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_TRUE(defaulted->enabled);
}

}  // namespace
}  // namespace tavo::proto::cloud
