#include "proto/cloud/device_mesh_lease_verify.hpp"

#include <array>

#include "proto/cloud/labels.hpp"
#include "proto/cloud/signed_document.hpp"

namespace tavo::proto::cloud {
namespace {

constexpr std::array<std::string_view, 8> kNodeKindNames = {
    "TavoVmInstance", "AndroidDevice",  "WindowsDesktop",  "MacOsDesktop",
    "LinuxDesktop",   "LinuxServer",    "HarmonyOsMobile", "HarmonyOsDesktop"};
constexpr std::array<std::string_view, 4> kFlavorTexts = {"Some(Controller)", "Some(Agent)",
                                                          "Some(Full)", "None"};

Result<void> refuse_colons_in(const records::DeviceMeshLease& lease) {
  return refuse_colons({{"lease_id", lease.lease_id},
                        {"user_id", lease.user_id},
                        {"email", lease.email},
                        {"device_id", lease.device_id}});
}

}  // namespace

std::string device_mesh_lease_signing_payload(const records::DeviceMeshLease& lease) {
  const std::string_view kind =
      kNodeKindNames[static_cast<std::size_t>(lease.node_kind) % kNodeKindNames.size()];
  const std::string_view flavor =
      lease.apk_flavor ? kFlavorTexts[static_cast<std::size_t>(*lease.apk_flavor) % 3] : kFlavorTexts[3];
  return SignedText(labels::kDeviceMeshLease, lease.lease_id.size() + lease.user_id.size() +
                                                   lease.email.size() + lease.device_id.size() +
                                                   lease.public_key_hex.size())
      .text(lease.lease_id)
      .text(lease.user_id)
      .text(lease.email)
      .text(lease.device_id)
      .text(kind)
      .text(flavor)
      .text(lease.public_key_hex)
      .number(lease.issued_at_ms)
      .number(lease.expires_at_ms)
      .take();
}

Result<void> sign_device_mesh_lease(records::DeviceMeshLease& lease, std::string_view secret_hex) {
  TRY_VOID(refuse_colons_in(lease));
  TRY(auto signature, sign_document(secret_hex, device_mesh_lease_signing_payload(lease)));
  lease.signature_hex = std::move(signature);
  return {};
}

Result<void> verify_device_mesh_lease(const records::DeviceMeshLease& lease,
                                      std::string_view authority_pubkey_hex, std::uint64_t now_ms) {
  if (!within_window(lease.issued_at_ms, lease.expires_at_ms, now_ms))
    return fail("device mesh lease expired or not yet valid");
  TRY_VOID(refuse_colons_in(lease));
  return verify_document_signature(authority_pubkey_hex, lease.signature_hex,
                                   device_mesh_lease_signing_payload(lease),
                                   "invalid device mesh lease Ed25519 signature: ");
}

}  // namespace tavo::proto::cloud
