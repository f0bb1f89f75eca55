#include "proto/cloud/official_relay_cert.hpp"

#include "json/read_record.hpp"
#include "proto/cloud/labels.hpp"
#include "proto/cloud/signed_document.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::OfficialRelayNodeCert)
TAVO_DEFINE_RECORD_READER(proto::cloud::RelayNodesBody)
}  // namespace tavo::json

namespace tavo::proto::cloud {
namespace {

Result<void> refuse_colons_in(const OfficialRelayNodeCert& cert) {
  return refuse_colons(
      {{"node_id", cert.node_id}, {"display_name", cert.display_name}, {"region", cert.region}});
}

}  // namespace

std::string OfficialRelayNodeCert::canonical_payload(const OfficialRelayNodeCert& cert) {
  return SignedText(labels::kOfficialRelayCert, cert.node_id.size() + cert.display_name.size() +
                                                     cert.region.size() + cert.ws_url.size() +
                                                     cert.node_pubkey_hex.size())
      .text(cert.node_id)
      .text(cert.display_name)
      .text(cert.region)
      .text(cert.ws_url)
      .text(cert.node_pubkey_hex)
      .number(cert.issued_at_ms)
      .number(cert.expires_at_ms)
      .take();
}

Result<void> OfficialRelayNodeCert::sign_with_secret_hex(OfficialRelayNodeCert& cert,
                                                         std::string_view secret_hex) {
  TRY_VOID(refuse_colons_in(cert));
  TRY(auto signature, sign_document(secret_hex, canonical_payload(cert)));
  cert.signature_hex = std::move(signature);
  return {};
}

Result<void> OfficialRelayNodeCert::verify_with_authority_pubkey(const OfficialRelayNodeCert& cert,
                                                                 std::string_view authority_pubkey_hex,
                                                                 std::uint64_t now_ms) {
  if (!within_window(cert.issued_at_ms, cert.expires_at_ms, now_ms))
    return fail("official relay certificate expired or not yet valid");
  TRY_VOID(refuse_colons_in(cert));
  return verify_document_signature(authority_pubkey_hex, cert.signature_hex, canonical_payload(cert),
                                   "invalid official relay Ed25519 signature: ");
}

}  // namespace tavo::proto::cloud
