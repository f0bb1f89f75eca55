#include "remote/cloud/lease_check.hpp"

#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

constexpr std::string_view kLeaseInvalid = "LEASE_INVALID";

}  // namespace

Result<LeaseTrust> check_own_lease_with_key(const proto::records::DeviceMeshLease& lease,
                                            std::optional<std::string_view> authority_pubkey_hex,
                                            const OwnDevice& own, std::uint64_t now_ms) {
  if (lease.device_id != own.device_id) return fail(kLeaseInvalid, "lease names another device");
  if (net::ascii_lower(lease.public_key_hex) != net::ascii_lower(own.public_key_hex)) {
    return fail(kLeaseInvalid, "lease names another device key");
  }
  if (!authority_pubkey_hex) return LeaseTrust::unverified;
  if (auto checked = proto::cloud::verify_device_mesh_lease(lease, *authority_pubkey_hex, now_ms); !checked) {
    return fail(kLeaseInvalid, checked.error());
  }
  return LeaseTrust::verified;
}

Result<LeaseTrust> check_own_lease(const proto::records::DeviceMeshLease& lease, std::string_view base_url,
                                   const OwnDevice& own, std::uint64_t now_ms) {
  const auto key = configured_authority_key_for(base_url);
  return check_own_lease_with_key(lease, key ? std::optional<std::string_view>(*key) : std::nullopt, own, now_ms);
}

}  // namespace tavo::remote::cloud
