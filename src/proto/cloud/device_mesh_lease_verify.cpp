#include "proto/cloud/device_mesh_lease_verify.hpp"

#include <array>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavo::proto::cloud {
namespace {

constexpr std::array<std::string_view, 8> kNodeKindNames = {
    "TavoVmInstance", "AndroidDevice",  "WindowsDesktop",  "MacOsDesktop",
    "LinuxDesktop",   "LinuxServer",    "HarmonyOsMobile", "HarmonyOsDesktop"};
constexpr std::array<std::string_view, 3> kFlavorNames = {"Controller", "Agent", "Full"};

template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view hex, std::string_view what) {
  auto bytes = hex_decode(trim_white_space(hex));
  if (!bytes || bytes->size() != N)
    return fail(std::string(what) + " must be " + std::to_string(N) + " bytes of hex");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string device_mesh_lease_signing_payload(const records::DeviceMeshLease& lease) {
  std::string out = "TAVO_LEASE_V1:";
  auto add = [&](std::string_view v, bool last = false) {
    out.append(v);
    if (!last) out.push_back(':');
  };
  add(lease.lease_id);
  add(lease.user_id);
  add(lease.email);
  add(lease.device_id);
  add(kNodeKindNames[static_cast<std::size_t>(lease.node_kind) % kNodeKindNames.size()]);
  if (lease.apk_flavor) {
    add("Some(" +
        std::string(kFlavorNames[static_cast<std::size_t>(*lease.apk_flavor) % kFlavorNames.size()]) +
        ")");
  } else {
    add("None");
  }
  add(lease.public_key_hex);
  add(std::to_string(lease.issued_at_ms));
  add(std::to_string(lease.expires_at_ms), true);
  return out;
}

Result<void> verify_device_mesh_lease(const records::DeviceMeshLease& lease,
                                      std::string_view authority_pubkey_hex, std::uint64_t now_ms) {
  if (now_ms < lease.issued_at_ms || now_ms >= lease.expires_at_ms)
    return fail("device mesh lease expired or not yet valid");
  TRY(const auto key, decode_exact<32>(authority_pubkey_hex, "authority pubkey"));
  TRY(const auto sig, decode_exact<64>(lease.signature_hex, "lease signature"));
  if (!ed25519_public_key_is_valid(key)) return fail("bad authority pubkey: not a valid Ed25519 point");
  const std::string payload = device_mesh_lease_signing_payload(lease);
  if (auto ok = ed25519_verify(key, byte_view(payload), sig); !ok)
    return fail("invalid device mesh lease Ed25519 signature: " + ok.error());
  return {};
}

}  // namespace tavo::proto::cloud
