#include "proto/cloud/official_relay_cert.hpp"

#include <gtest/gtest.h>

#include "json/read_record.hpp"
#include "json/value_tree.hpp"
#include "json/writer.hpp"
#include "support/cloud_signing_keys.hpp"

namespace tavo::proto::cloud {
namespace {

namespace keys = tavo::test::cloud_keys;

OfficialRelayNodeCert signed_cert(std::string node_id = "relay-1") {
  OfficialRelayNodeCert c{std::move(node_id), "Relay One", "eu-west", "wss://relay.example.net/",
                          std::string(64, 'c'), 1'000, 2'000, ""};
  EXPECT_TRUE(OfficialRelayNodeCert::sign_with_secret_hex(c, keys::kAuthoritySeed));
  return c;
}

TEST(OfficialRelayCert, SignsTheSevenFieldsAfterItsLabel) {
  const auto c = signed_cert();
  EXPECT_EQ(OfficialRelayNodeCert::canonical_payload(c),
            "tavo-official-relay-v1:relay-1:Relay One:eu-west:wss://relay.example.net/:" +
                std::string(64, 'c') + ":1000:2000");
  EXPECT_EQ(c.signature_hex.size(), 128u);
  EXPECT_TRUE(OfficialRelayNodeCert::verify_with_authority_pubkey(c, keys::kAuthorityKey, 1'000));
}

TEST(OfficialRelayCert, ReportsTheFirstFailingStep) {
  const auto good = signed_cert();
  auto with = [&](auto change) {
    auto c = good;
    change(c);
    return c;
  };
  const auto upper = with([](auto& c) {
    for (auto& ch : c.signature_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  const auto colon = with([](auto& c) { c.region = "eu:west"; });
  const auto identity = with([](auto& c) { c.signature_hex = keys::kIdentitySignature; });
  struct Case {
    const char* what;
    OfficialRelayNodeCert cert;
    std::string_view key;
    std::uint64_t now;
    std::string_view error;  // "" for success; a prefix otherwise
  } cases[] = {
      {"issue instant", good, keys::kAuthorityKey, 1'000, ""},
      {"last instant", good, keys::kAuthorityKey, 1'999, ""},
      {"before issue", good, keys::kAuthorityKey, 999, "official relay certificate expired or not yet valid"},
      {"expiry instant", good, keys::kAuthorityKey, 2'000, "official relay certificate expired or not yet valid"},
      {"expired, malformed key", good, "xyz", 2'001, "official relay certificate expired or not yet valid"},
      {"colon before the key", colon, "xyz", 1'500, "signed field region contains ':'"},
      {"63 digits", good, std::string_view(keys::kAuthorityKey).substr(1), 1'500, "odd hex length"},
      {"62 digits", good, std::string_view(keys::kAuthorityKey).substr(2), 1'500, "expected 32-byte hex string"},
      {"upper-case signature", upper, keys::kAuthorityKey, 1'500, ""},
      {"identity key", identity, keys::kIdentityKey, 1'500, "bad authority pubkey: "},
      {"key off the curve", good, keys::kOffCurveKey, 1'500, "bad authority pubkey: not a point of the curve"},
      {"another key", good, keys::kOtherKey, 1'500, "invalid official relay Ed25519 signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keys::expect_outcome(OfficialRelayNodeCert::verify_with_authority_pubkey(c.cert, c.key, c.now), c.error);
  }
}

TEST(OfficialRelayCert, EverySignedFieldBreaksTheSignature) {
  const auto good = signed_cert();
  using C = OfficialRelayNodeCert;
  void (*changes[])(C&) = {
      [](C& c) { c.node_id += "x"; },
      [](C& c) { c.display_name[0] = 'r'; },
      [](C& c) { c.region = "EU-west"; },
      [](C& c) { c.ws_url.pop_back(); },  // the trailing "/" is signed
      [](C& c) { c.node_pubkey_hex[0] = 'd'; },
      [](C& c) { c.issued_at_ms = 999; },
      [](C& c) { c.expires_at_ms = 2'001; },
  };
  for (auto change : changes) {
    auto c = good;
    change(c);
    EXPECT_FALSE(C::verify_with_authority_pubkey(c, keys::kAuthorityKey, 1'500));
  }
  auto c = good;
  EXPECT_FALSE(C::sign_with_secret_hex(c, "zz"));
  EXPECT_EQ(c, good);
}

TEST(OfficialRelayCert, ReadsAndWritesItsJson) {
  const auto good = signed_cert();
  std::string text;
  json::write_record_text(text, good);
  EXPECT_TRUE(text.starts_with(R"({"node_id":"relay-1","display_name":"Relay One","region":"eu-west",)"));
  auto extra = text;
  extra.insert(1, R"("future":[{"x":1}],)");
  const auto read = json::read_json<OfficialRelayNodeCert>(extra);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, good);
  EXPECT_TRUE(OfficialRelayNodeCert::verify_with_authority_pubkey(*read, keys::kAuthorityKey, 1'500));

  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"node_id":"n","display_name":"d","ws_url":"w","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})",
       "missing field `region` at line 1 column 124"},
      {R"({"display_name":"d"})", "missing field `node_id` at line 1 column 20"},
      {R"({"node_id":"n","node_id":"m"})", "duplicate field `node_id` at line 1 column 24"},
      {R"({"issued_at_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"issued_at_ms":1.8446744073709552e19})", "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 37"},
      {R"(["n","d","r","w","k",1,2])", "invalid length 7, expected struct OfficialRelayNodeCert with 8 elements at line 1 column 25"},
      {R"(null)", "invalid type: null, expected struct OfficialRelayNodeCert at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_json<OfficialRelayNodeCert>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// One entry that does not read is left out with its index and error; the others stay.
TEST(RelayNodesBody, ReadsCertificatesEntryByEntry) {
  std::string a, b;
  json::write_record_text(a, signed_cert("relay-a"));
  json::write_record_text(b, signed_cert("relay-b"));
  const std::string text = R"({"authority_pubkey_hex":"k","nodes":[)" + a +
                           R"(,{"node_id":"broken"},)" + b + R"(,7]})";
  const auto body = json::read_json<RelayNodesBody>(text);
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->nodes.entries.size(), 2u);
  EXPECT_EQ(body->nodes.entries[0].node_id, "relay-a");
  EXPECT_EQ(body->nodes.entries[1].node_id, "relay-b");
  ASSERT_EQ(body->nodes.skipped.size(), 2u);
  EXPECT_EQ(body->nodes.skipped[0].index, 1u);
  EXPECT_TRUE(body->nodes.skipped[0].error.starts_with("missing field `display_name` at line 1")) << body->nodes.skipped[0].error;
  EXPECT_EQ(body->nodes.skipped[1].index, 3u);
  EXPECT_TRUE(body->nodes.skipped[1].error.starts_with("invalid type: integer `7`, expected struct OfficialRelayNodeCert"));

  // The same from a held-back value.
  json::TextCursor cur(text);
  json::ValueTree tree;
  ASSERT_TRUE(json::read_value_tree(cur, tree));
  const auto held = json::read_json<RelayNodesBody>(tree.root());
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->nodes.entries, body->nodes.entries);
  ASSERT_EQ(held->nodes.skipped.size(), 2u);
  EXPECT_EQ(held->nodes.skipped[0], (SkippedEntry{1, "missing field `display_name`"}));

  // A malformed list or envelope still fails whole.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"authority_pubkey_hex":"k","nodes":[{"node_id":]})", "expected value at line 1 column 49"},
      {R"({"authority_pubkey_hex":"k","nodes":null})", "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"authority_pubkey_hex":"k"})", "missing field `nodes` at line 1 column 28"},
      {R"(["k"])", "invalid length 1, expected struct RelayNodesBody with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json::read_json<RelayNodesBody>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavo::proto::cloud
