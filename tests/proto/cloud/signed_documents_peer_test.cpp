// The five signed documents against an independent Python signer and checker
// (python3-cryptography): each side checks what the other signed, and a table of one-field
// changes shows which fields the signature covers.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "proto/cloud/relay_update_manifest.hpp"
#include "proto/cloud/update_artifact.hpp"
#include "support/cloud_signing_keys.hpp"
#include "support/python_vectors.hpp"
#include "support/temp_dir.hpp"

namespace tavo::proto::cloud {
namespace {

namespace keys = tavo::test::cloud_keys;
constexpr std::uint64_t kNow = 1'500;

template <class T>
Result<void> verify_text_as(std::string_view text) {
  TRY(const auto doc, json::read_json<T>(text));
  if constexpr (std::is_same_v<T, records::DeviceMeshLease>) {
    return verify_device_mesh_lease(doc, keys::kAuthorityKey, kNow);
  } else if constexpr (std::is_same_v<T, SignedCloudEndpointDirective>) {
    return T::verify_with_authority_pubkey(doc, keys::kAuthorityKey, kNow, false);
  } else if constexpr (std::is_same_v<T, SignedClientOtaArtifact>) {
    return T::verify_with_authority_pubkey(doc, keys::kAuthorityKey, kNow, false);
  } else {
    return T::verify_with_authority_pubkey(doc, keys::kAuthorityKey, kNow);
  }
}

Result<void> verify_text(std::string_view kind, std::string_view text) {
  if (kind == "lease") return verify_text_as<records::DeviceMeshLease>(text);
  if (kind == "cert") return verify_text_as<OfficialRelayNodeCert>(text);
  if (kind == "directive") return verify_text_as<SignedCloudEndpointDirective>(text);
  if (kind == "artifact") return verify_text_as<SignedClientOtaArtifact>(text);
  return verify_text_as<SignedRelayUpdateManifest>(text);
}

template <class T>
void add_signed(std::string& out, std::string_view kind, const T& doc) {
  out += out.size() > 1 ? "," : "";
  out += '"';
  out += kind;
  out += "\":";
  json::write_record_text(out, doc);
}

std::string cpp_signed_documents() {
  std::string out = "{";
  records::DeviceMeshLease lease;
  lease.lease_id = "L-1";
  lease.user_id = "U-1";
  lease.email = "Cpp@Example.com";
  lease.device_id = "D-1";
  lease.node_kind = records::RemoteNodeKind::HarmonyOsDesktop;
  lease.display_name = "Desk";
  lease.os_platform = "linux";
  lease.public_key_hex = std::string(64, 'e');
  lease.policy = *json::RawJson::parse("{}");
  lease.issued_at_ms = 1'000;
  lease.expires_at_ms = 2'000;
  EXPECT_TRUE(sign_device_mesh_lease(lease, keys::kAuthoritySeed));
  add_signed(out, "lease", lease);

  OfficialRelayNodeCert cert{"relay-c", "Relay C", "eu", "wss://c.example.net", std::string(64, '1'), 1'000, 2'000, ""};
  EXPECT_TRUE(OfficialRelayNodeCert::sign_with_secret_hex(cert, keys::kAuthoritySeed));
  add_signed(out, "cert", cert);

  SignedCloudEndpointDirective directive{" https://a.example.net// ", {"https://b.example.net/", "", "https://c.example.net"}, 1'000, 2'000, ""};
  EXPECT_TRUE(SignedCloudEndpointDirective::sign_with_secret_hex(directive, keys::kAuthoritySeed));
  add_signed(out, "directive", directive);

  SignedClientOtaArtifact artifact{"x",  " TaVo ", OtaArtifactKind::core_patch, "Linux", "STABLE", "1.0.0.1", "1.0.0", 2, "",
                                   "https://dl.example.net/p", std::string(64, 'C'), 200, true, 1'000, 2'000, ""};
  EXPECT_TRUE(SignedClientOtaArtifact::sign_with_secret_hex(artifact, keys::kAuthoritySeed));
  add_signed(out, "artifact", artifact);

  SignedRelayUpdateManifest relay{" tavo-relay", "linux-x64 ", "1.2.3", std::string(64, 'D'), 8'192, 1'000, 2'000, ""};
  EXPECT_TRUE(SignedRelayUpdateManifest::sign_with_secret_hex(relay, keys::kAuthoritySeed));
  add_signed(out, "relay_update", relay);
  return out + "}";
}

TEST(SignedDocumentsPeer, BothSidesCheckWhatTheOtherSigned) {
  const tavo::test::TempDir dir("cloud-docs");
  const std::string path = (dir.path() / "cpp_signed.json").string();
  std::ofstream(path) << cpp_signed_documents();
  const std::vector<std::string> args = {path};
  TAVO_PYTHON_VECTORS(peer, "tests/proto/cloud/signed_documents_peer.py", args);

  EXPECT_EQ(peer.values.at("key"), keys::kAuthorityKey);
  const std::string kinds[] = {"lease", "cert", "directive", "artifact", "relay_update"};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(peer.values.at("cpp." + kind), "ok");
    const auto r = verify_text(kind, peer.values.at("py." + kind));
    EXPECT_TRUE(r) << r.error();
  }

  // Fields outside the signature: changing them keeps it valid, and so none of them may
  // be trusted for anything the signature does not vouch for.
  const std::set<std::string> unsigned_fields = {"lease.display_name", "lease.os_platform", "lease.policy",
                                                 "artifact.id", "artifact.enabled"};
  std::size_t changes = 0;
  for (const auto& [name, value] : peer.values) {
    if (!name.starts_with("mut.")) continue;
    ++changes;
    SCOPED_TRACE(name);
    const std::string field = name.substr(4);
    const std::string kind = field.substr(0, field.find('.'));
    const auto bar = value.find('|');
    const std::string verdict = value.substr(0, bar);
    EXPECT_EQ(verdict, unsigned_fields.contains(field) ? "keeps" : "breaks");
    const auto r = verify_text(kind, value.substr(bar + 1));
    if (field == "artifact.enabled") {
      // A withdrawn artifact never verifies, whatever its signature.
      EXPECT_EQ(r.error(), "OTA artifact is disabled");
    } else if (verdict == "keeps") {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_FALSE(r);
    }
  }
  EXPECT_EQ(changes, 12u + 7u + 4u + 15u + 7u);  // every field but the signature
}

}  // namespace
}  // namespace tavo::proto::cloud
