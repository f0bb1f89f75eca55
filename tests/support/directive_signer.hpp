/*
 * Generates one Ed25519 key pair per object and signs endpoint directives with it, so a verifier
 * given public_key_hex() can check what sign() returns.
 */
#pragma once
// Endpoint directives signed by a key made for the test (standing in for the offline root).

#include <stdexcept>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/cloud/endpoint_directive.hpp"

namespace tavo::test {

class DirectiveSigner {
 public:
  DirectiveSigner() : key_(std::move(*ed25519_generate())) {}

  std::string public_key_hex() const { return hex_encode(key_.public_key); }

  proto::cloud::SignedCloudEndpointDirective sign(std::string primary, std::vector<std::string> fallbacks,
                                                  std::uint64_t issued_at_ms, std::uint64_t expires_at_ms) const {
    proto::cloud::SignedCloudEndpointDirective d{std::move(primary), std::move(fallbacks), issued_at_ms,
                                                 expires_at_ms, ""};
    // The payload is built while signature_hex is still empty. The signature over these canonical
    // bytes goes in last, as hex.
    const std::string payload = proto::cloud::SignedCloudEndpointDirective::canonical_payload(d);
    const auto sig = ed25519_sign(key_.seed.span(), byte_view(payload));
    // A failed signing throws, so no caller gets a directive without a signature.
    if (!sig) throw std::runtime_error(sig.error());
    d.signature_hex = hex_encode(*sig);
    return d;
  }

 private:
  Ed25519KeyPair key_;
};

}  // namespace tavo::test
