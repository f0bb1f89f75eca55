#pragma once
// The device's two long-lived Ed25519 identities, one per role: the host identity signs
// the sessions this device serves and is what controllers pin; the controller identity
// signs the sessions it opens and is what hosts trust. Two distinct types, so one role's
// key cannot be used for the other. Public keys travel as 64 lower-case hex digits,
// signatures as 128.
//
// Transcript signatures sign a role label followed by the session's transcript id; the
// controller's message continues with ":" and its trimmed client id. The labels differ,
// so a signature made in one role never verifies in the other. Verification is strict:
// non-canonical and small-order public keys are refused.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "remote/e2ee/handshake.hpp"

namespace tavo::remote::e2ee {

/// What both identity types hold and how they are made: the prepared signing key (its
/// seed kept inside OpenSSL, wiped when the last copy is dropped) and the public key.
/// `Self` is the role's own type, so the two roles stay distinct types.
template <class Self>
class IdentityKeypair {
 public:
  /// This device's identity of the role from its key file in `data_dir`, created when
  /// the file does not exist; a file with damaged content is kept aside (".damaged-<ms>") and
  /// replaced. The host's first key comes from the legacy file "device-ed25519.key" (32
  /// raw bytes) when there is one. Errors, {} the system's text: "unable to create host
  /// key directory: {}" ("controller key directory" for the controller), "unable to read
  /// host_ed25519.key: {}" (a key file that exists but cannot be read is never replaced),
  /// "unable to create host_ed25519.key: {}", "unable to write ...", "unable to finalize ..."
  /// (the file "controller_ed25519.key" for the controller).
  static Result<Self> load_or_generate(const std::filesystem::path& data_dir);
  /// A fresh identity that exists only in memory.
  static Result<Self> generate_ephemeral();
  /// The key of `other` in this role: it signs with this role's label.
  template <class Other>
  static Self same_key_as(const IdentityKeypair<Other>& other) {
    return Self(other.key_);
  }
  static Result<Self> from_seed(std::span<const std::uint8_t> seed);

  const Ed25519PublicKey& public_key() const noexcept { return key_.public_key(); }
  /// The public key as 64 lower-case hex digits.
  std::string pubkey_hex() const;

 protected:
  explicit IdentityKeypair(Ed25519SigningKey key) noexcept : key_(std::move(key)) {}
  template <class>
  friend class IdentityKeypair;
  Ed25519SigningKey key_;
};

class HostIdentityKeypair : public IdentityKeypair<HostIdentityKeypair> {
 public:
  /// The signature of host label | transcript id, as 128 lower-case hex digits.
  Result<std::string> sign_transcript(const TranscriptId& transcript_id) const;

 private:
  friend class IdentityKeypair<HostIdentityKeypair>;
  using IdentityKeypair::IdentityKeypair;
};

class ControllerIdentityKeypair : public IdentityKeypair<ControllerIdentityKeypair> {
 public:
  /// The signature of controller label | transcript id | ":" | trimmed client id, as 128
  /// lower-case hex digits. The client id is not checked here; hosts refuse ids that are
  /// empty or longer than 256 bytes.
  Result<std::string> sign_transcript(const TranscriptId& transcript_id,
                                      std::string_view client_id) const;

 private:
  friend class IdentityKeypair<ControllerIdentityKeypair>;
  using IdentityKeypair::IdentityKeypair;
};

extern template class IdentityKeypair<HostIdentityKeypair>;
extern template class IdentityKeypair<ControllerIdentityKeypair>;

/// Whether `signature_hex` is the host identity `public_key_hex`'s signature of this
/// transcript. Hex in either case with surrounding white space; false for anything
/// malformed, an all-zero transcript id, or a key refused by strict verification.
bool verify_host_transcript_signature(std::string_view public_key_hex,
                                      const TranscriptId& transcript_id,
                                      std::string_view signature_hex);

/// The same for a controller's signature over the transcript and `client_id` (trimmed;
/// refused unless 1 to 256 bytes).
bool verify_controller_transcript_signature(std::string_view public_key_hex,
                                            const TranscriptId& transcript_id,
                                            std::string_view client_id,
                                            std::string_view signature_hex);

/// The short fingerprint shown to users: SHA-256 of the 32 key bytes, its first 6 bytes
/// as upper-case hex in three groups of four joined by "-" ("1A2B-3C4D-5E6F"); "INVALID-KEY"
/// for input that is not 64 hex digits after trimming.
std::string ed25519_pubkey_fingerprint(std::string_view public_key_hex);

/// The 32 bytes of a 64-digit hex public key (either case, surrounding white space
/// ignored) that strict verification accepts, or nothing.
std::optional<Ed25519PublicKey> parse_strict_ed25519_pubkey(std::string_view public_key_hex);

// ---- The controller side's identities ------------------------------------------------

/// The identities the controller side of one data directory signs its hellos with: its own
/// controller identity, and the device's host key for hellos that present the account's
/// lease (the lease names the host key, so a copied lease alone admits nobody). The
/// controller context holds one for the program; tests build one each. Any thread; the
/// lock is held only to copy a key in or out.
class ControllerIdentities {
 public:
  /// No identity yet: an ephemeral one is made on first use, until `load`.
  ControllerIdentities() = default;
  ControllerIdentities(const ControllerIdentities&) = delete;
  ControllerIdentities& operator=(const ControllerIdentities&) = delete;

  /// Loads (or creates) the controller identity of `data_dir` and makes it the one every
  /// connection signs with; when that fails an ephemeral identity is used instead (sessions
  /// still run, hosts just cannot recognise this controller across restarts). Returns a
  /// copy; an error only when not even an ephemeral key can be made (no secure randomness).
  Result<ControllerIdentityKeypair> load(const std::filesystem::path& data_dir);

  /// A copy of the controller identity in force: an ephemeral one, made on first use, until
  /// `load` has run. Error as above.
  Result<ControllerIdentityKeypair> active();

  /// The key a lease of this device names (its host key, in the controller's role); none
  /// unsets.
  void set_lease_identity(std::optional<ControllerIdentityKeypair> identity);
  /// The identity to present a lease naming `lease_key_hex` with, when it is the one set.
  std::optional<ControllerIdentityKeypair> lease_identity(std::string_view lease_key_hex) const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<ControllerIdentityKeypair> key_;
  std::optional<ControllerIdentityKeypair> lease_key_;
};

}  // namespace tavo::remote::e2ee
