/*
 * Keeps the device's long-lived Ed25519 identities and makes and checks signatures over session
 * transcripts. A seed comes from the role's key file, which is created on first use, and becomes a
 * signing key; signers and verifiers build the same labelled message, so they must change
 * together. The controller side's holder shares two optional keys between threads under one lock,
 * handing out copies, and falls back to a key held only in memory when the file cannot be used.
 */
#include "remote/e2ee/identity.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "proto/records/trust.hpp"
#include "remote/e2ee/key_file.hpp"
#include "remote/e2ee/labels.hpp"
#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::e2ee {
namespace {


// Applies to the trimmed id, in bytes rather than characters.
constexpr std::size_t kMaxClientIdBytes = 256;

// What tells the two roles' key files apart.
struct KeyFileRole {
  std::string_view file;         // "host_ed25519.key"
  std::string_view dir_error;    // "unable to create host key directory: "
  std::string_view legacy_file;  // read once as the first seed; empty for none
};

constexpr KeyFileRole kHostRole{"host_ed25519.key", "unable to create host key directory: ",
                                "device-ed25519.key"};
constexpr KeyFileRole kControllerRole{"controller_ed25519.key",
                                      "unable to create controller key directory: ", ""};

// For example, "read", "host_ed25519.key" and "denied" give "unable to read host_ed25519.key:
// denied".
std::string unable(std::string_view what, std::string_view file, std::string_view error) {
  std::string s("unable to ");
  s.append(what).append(" ").append(file).append(": ").append(error);
  return s;
}

// The seed of the role's key file, created (from the legacy file or fresh randomness) when
// the file does not exist. A file with damaged content is kept aside first, never lost.
Result<SecretBytes<32>> load_or_create_seed(const std::filesystem::path& dir,
                                            const KeyFileRole& role) {
  const auto path = dir / role.file;
  // Two rounds at most: the second reads a key another process created meanwhile.
  for (int round = 0; round < 2; ++round) {
    // A usable key ends the search here. A damaged file is moved aside and then treated like an
    // absent one, so both go on to creation below; a read error stops instead, since the existing
    // identity may still be intact.
    auto content = read_key_file(path, KeyFileForms::raw_or_hex);
    if (!content) return fail(unable("read", role.file, content.error()));
    if (content->kind == KeyFileContent::Kind::key) return std::move(content->key);
    if (content->kind == KeyFileContent::Kind::damaged) {
      auto kept = keep_damaged_file_aside(path, now_epoch_ms(), content->problem);
      if (!kept) return fail(unable("read", role.file, kept.error()));
    }

    if (auto made = create_private_directories(dir); !made)
      return fail(std::string(role.dir_error) + made.error());

    SecretBytes<32> seed;
    bool have_seed = false;
    // Raw bytes are the one form accepted here. A legacy file that is absent, unreadable or
    // damaged is not an error: it leaves `have_seed` false and a random seed is drawn instead.
    if (!role.legacy_file.empty()) {
      auto legacy = read_key_file(dir / role.legacy_file, KeyFileForms::raw_only);
      if (legacy && legacy->kind == KeyFileContent::Kind::key) {
        seed = legacy->key;
        have_seed = true;
      }
    }
    if (!have_seed && !random_bytes(seed.bytes))
      return fail(unable("create", role.file, "the secure random source failed"));

    auto created = create_key_file(path, seed.span());
    if (created) return seed;
    const auto& f = created.error();
    // Another process put its key in place first. The seed made here is dropped and the next round
    // reads the winner's; returning ours would leave two processes with different identities for
    // one directory.
    if (f.step == AtomicWriteStep::replace && f.errno_value == EEXIST) continue;
    switch (f.step) {
      case AtomicWriteStep::create_temp:
        return fail(unable("create", role.file, f.error));
      case AtomicWriteStep::write_temp:
        return fail(unable("write", role.file, f.error));
      case AtomicWriteStep::replace:
        return fail(unable("finalize", role.file, f.error));
    }
  }
  // Losing the creation race in both rounds ends in an error rather than an endless loop.
  return fail(unable("read", role.file, "the file keeps changing"));
}

// The size is in bytes, half the digits: 64 digits for a 32-byte key, 128 for a 64-byte signature.
// Wrong length and bad hex give the same empty result.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view hex, std::size_t size) {
  auto bytes = hex_decode(trim_white_space(hex));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

bool verify_signature(std::string_view public_key_hex, std::span<const std::uint8_t> message,
                      std::string_view signature_hex) {
  const auto key = parse_strict_ed25519_pubkey(public_key_hex);
  const auto sig = decode_exact(signature_hex, kEd25519SignatureSize);
  // Verification runs only once both inputs have decoded, so the dereferences are valid; its
  // error, if there is one, becomes a plain false.
  return key && sig && ed25519_verify(*key, message, *sig).has_value();
}

// label | transcript id [| ":" | client id]
std::vector<std::uint8_t> transcript_message(std::string_view label, const TranscriptId& id,
                                             std::optional<std::string_view> client_id) {
  // The label is fixed per role, the transcript id is 32 bytes and the client id comes last, so no
  // length fields are needed to tell where one ends. For client id "web" the message ends in
  // ":web"; without a client id the ":" is left out too.
  std::vector<std::uint8_t> m(label.begin(), label.end());
  m.insert(m.end(), id.begin(), id.end());
  if (client_id) {
    m.push_back(':');
    m.insert(m.end(), client_id->begin(), client_id->end());
  }
  return m;
}

Result<std::string> sign_hex(const Ed25519SigningKey& key, std::span<const std::uint8_t> message) {
  TRY(const auto sig, key.sign(message));
  return hex_encode(sig);
}

}  // namespace

// The member templates are defined here and not in the header, so they exist just for the types
// instantiated below; another role would need its own instantiation there.
template <class Self>
Result<Self> IdentityKeypair<Self>::from_seed(std::span<const std::uint8_t> seed) {
  TRY(auto key, Ed25519SigningKey::from_seed(seed));
  return Self(std::move(key));
}

template <class Self>
Result<Self> IdentityKeypair<Self>::generate_ephemeral() {
  SecretBytes<32> seed;
  TRY_VOID(random_bytes(seed.bytes));
  return from_seed(seed);
}

template <class Self>
Result<Self> IdentityKeypair<Self>::load_or_generate(const std::filesystem::path& data_dir) {
  // The role follows from the type alone: the host type selects the host file and its legacy
  // source, and any other type the controller's.
  const KeyFileRole& role =
      std::is_same_v<Self, HostIdentityKeypair> ? kHostRole : kControllerRole;
  TRY(const auto seed, load_or_create_seed(data_dir, role));
  return from_seed(seed);
}

template <class Self>
std::string IdentityKeypair<Self>::pubkey_hex() const {
  return hex_encode(public_key());
}

template class IdentityKeypair<HostIdentityKeypair>;
template class IdentityKeypair<ControllerIdentityKeypair>;

Result<std::string> HostIdentityKeypair::sign_transcript(const TranscriptId& transcript_id) const {
  return sign_hex(key_, transcript_message(labels::kHostSignature, transcript_id, std::nullopt));
}

Result<std::string> ControllerIdentityKeypair::sign_transcript(const TranscriptId& transcript_id,
                                                               std::string_view client_id) const {
  // Trimmed because the verifier trims as well; signing " web " untrimmed would cover different
  // bytes and fail there.
  return sign_hex(key_, transcript_message(labels::kControllerSignature, transcript_id,
                                           trim_white_space(client_id)));
}

// ---- verification and fingerprints ----

std::optional<Ed25519PublicKey> parse_strict_ed25519_pubkey(std::string_view public_key_hex) {
  const auto bytes = decode_exact(public_key_hex, kEd25519KeySize);
  if (!bytes || !ed25519_public_key_is_strict(*bytes)) return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool verify_host_transcript_signature(std::string_view public_key_hex,
                                      const TranscriptId& transcript_id,
                                      std::string_view signature_hex) {
  // An all-zero id names no session, so it is refused before any signature is looked at.
  if (is_all_zero(transcript_id)) return false;
  return verify_signature(
      public_key_hex, transcript_message(labels::kHostSignature, transcript_id, std::nullopt),
      signature_hex);
}

bool verify_controller_transcript_signature(std::string_view public_key_hex,
                                            const TranscriptId& transcript_id,
                                            std::string_view client_id,
                                            std::string_view signature_hex) {
  // Trimming precedes the limits, so " web " counts as 3 bytes and a blank id is refused as empty.
  // The same trimmed view then goes into the message.
  const std::string_view id = trim_white_space(client_id);
  if (is_all_zero(transcript_id) || id.empty() || id.size() > kMaxClientIdBytes) return false;
  return verify_signature(
      public_key_hex, transcript_message(labels::kControllerSignature, transcript_id, id),
      signature_hex);
}

std::string ed25519_pubkey_fingerprint(std::string_view public_key_hex) {
  return proto::records::controller_key_fingerprint(trim_white_space(public_key_hex));
}

// ---- the controller side's identities ----

Result<ControllerIdentityKeypair> ControllerIdentities::load(const std::filesystem::path& data_dir) {
  // The file work runs before the lock is taken, so slow storage does not hold up threads asking
  // for a key.
  auto key = ControllerIdentityKeypair::load_or_generate(data_dir);
  if (!key) {
    log::emit(log::Level::warn, "tavo::remote::e2ee", "controller identity unavailable; using an ephemeral one",
              {log::field("error", key.error())});
    key = ControllerIdentityKeypair::generate_ephemeral();
    // With no ephemeral key either, the error is returned and the identity already in force stays
    // untouched.
    if (!key) return key;
  }
  const std::unique_lock guard(lock_);
  // Replaces whatever was there, including an ephemeral key that `active` made earlier; copies
  // handed out before keep the old key.
  key_ = *key;
  return key;
}

Result<ControllerIdentityKeypair> ControllerIdentities::active() {
  {
    // The inner block ends this shared lock before the exclusive one below is requested; holding
    // both in one thread would deadlock.
    const std::shared_lock guard(lock_);
    if (key_) return *key_;
  }
  TRY(auto fresh, ControllerIdentityKeypair::generate_ephemeral());
  const std::unique_lock guard(lock_);
  // Tested again because two threads can both find no key and each make one. The first to get here
  // stores its own, the other's is dropped, and both return the same identity.
  if (!key_) key_ = std::move(fresh);
  return *key_;
}

void ControllerIdentities::set_lease_identity(std::optional<ControllerIdentityKeypair> identity) {
  const std::unique_lock guard(lock_);
  lease_key_ = std::move(identity);
}

std::optional<ControllerIdentityKeypair> ControllerIdentities::lease_identity(std::string_view lease_key_hex) const {
  // Parsed to bytes before comparing, so letter case and surrounding white space in the lease's
  // hex do not matter, and a malformed key matches nothing.
  const auto wanted = parse_strict_ed25519_pubkey(lease_key_hex);
  if (!wanted) return std::nullopt;
  const std::shared_lock guard(lock_);
  if (!lease_key_ || lease_key_->public_key() != *wanted) return std::nullopt;
  return *lease_key_;
}

}  // namespace tavo::remote::e2ee
