/*
 * Checks the long-lived Ed25519 keys of hosts and controllers: what their transcript signatures
 * prove, how key files are created, read and kept, and which key a controller signs with. A
 * signature is bound to its role, to the transcript and, for a controller, to the client id.
 * Loading takes the stored key or makes and stores a new one, but a key that can't be read is
 * reported and left in place. A ControllerIdentities object holds an active key and, apart from
 * it, a lease key that is handed out only when asked for by its public key.
 */
#include "remote/e2ee/identity.hpp"

#include <gtest/gtest.h>

#include "remote/e2ee/e2ee_test_support.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto_test_support.hpp"
#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::e2ee {
namespace {

using e2ee_test::transcript;
using e2ee_test::upper;

namespace fs = std::filesystem;
using crypto_test::repeat;
using crypto_test::unhex;

constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The Ed25519 public key of kSeed. A file test that gets this key back knows the seed was read;
// any other key means it wasn't used.
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(TranscriptSignature, RolesClientIdsAndKeyForms) {
  // One seed serves both roles, so when a signature is refused in the other role, a differing key
  // can't be the reason.
  const auto host = HostIdentityKeypair::from_seed(unhex(kSeed)).value();
  const auto controller = ControllerIdentityKeypair::from_seed(unhex(kSeed)).value();
  const auto t = transcript(3);
  const std::string host_sig = host.sign_transcript(t).value();
  const std::string controller_sig = controller.sign_transcript(t, " abc ").value();
  ASSERT_EQ(host_sig.size(), 128u);
  EXPECT_EQ(host_sig, hex_encode(unhex(host_sig)));  // lower case

  struct Case {
    const char* name;
    bool verified;
  };
  const Case cases[] = {
      {"host signature", verify_host_transcript_signature(kPublic, t, host_sig)},
      {"controller signature, client id trimmed on both sides",
       verify_controller_transcript_signature(kPublic, t, "abc", controller_sig)},
      {"upper-case key and signature, white space around",
       verify_host_transcript_signature(" " + upper(std::string(kPublic)) + "\n", t,
                                        "\t" + upper(host_sig))},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.verified) << c.name;

  const std::string long_id(257, 'x');
  // Signing accepts the 257-byte id, and further down the blank id and the all-zero transcript
  // too, or value() would fail. The refusals therefore come from the verifying side.
  const std::string long_sig = controller.sign_transcript(t, long_id).value();
  // 64 bytes in hex: R is 01 followed by 31 zero bytes, the encoding of the identity point, and S
  // is zero.
  const std::string forged_sig = "01" + std::string(126, '0');
  const Case refused[] = {
      {"host signature as a controller's",
       verify_controller_transcript_signature(kPublic, t, "abc", host_sig)},
      {"controller signature as a host's", verify_host_transcript_signature(kPublic, t, controller_sig)},
      {"other client id", verify_controller_transcript_signature(kPublic, t, "abd", controller_sig)},
      {"other transcript", verify_host_transcript_signature(kPublic, transcript(4), host_sig)},
      {"all-zero transcript", verify_host_transcript_signature(
                                  kPublic, transcript(0), host.sign_transcript(transcript(0)).value())},
      {"blank client id", verify_controller_transcript_signature(
                              kPublic, t, "  ", controller.sign_transcript(t, "").value())},
      {"257-byte client id", verify_controller_transcript_signature(kPublic, t, long_id, long_sig)},
      {"63-digit key", verify_host_transcript_signature(kPublic.substr(1), t, host_sig)},
      {"66-digit key", verify_host_transcript_signature(std::string(kPublic) + "00", t, host_sig)},
      {"non-hex key", verify_host_transcript_signature("zz" + std::string(kPublic.substr(2)), t,
                                                       host_sig)},
      {"short signature", verify_host_transcript_signature(kPublic, t, host_sig.substr(2))},
      // Under the identity point, R = identity and S = 0 verifies for any message unless
      // small-order keys are refused.
      {"small-order key, forged signature",
       verify_host_transcript_signature("01" + std::string(62, '0'), t, forged_sig)},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.verified) << c.name;
}

// Letter case and outer white space of the key make no difference to its fingerprint. A key that
// is short, not hex or empty gives the fixed text INVALID-KEY instead of an error, so a caller has
// to compare the text to notice.
TEST(KeyFingerprint, Forms) {
  const std::string fp = ed25519_pubkey_fingerprint(kPublic);
  EXPECT_EQ(fp, "21FE-31DF-A154");
  EXPECT_EQ(ed25519_pubkey_fingerprint(" " + upper(std::string(kPublic)) + " "), fp);
  EXPECT_EQ(ed25519_pubkey_fingerprint(kPublic.substr(2)), "INVALID-KEY");
  EXPECT_EQ(ed25519_pubkey_fingerprint("xyz"), "INVALID-KEY");
  EXPECT_EQ(ed25519_pubkey_fingerprint(""), "INVALID-KEY");
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and no
// keys in it.
class IdentityFiles : public ::testing::Test {
 protected:
  void put(const std::string& name, std::string_view content) { test::put_file(dir_ / name, content); }
  std::string slurp(const std::string& name) { return test::slurp(dir_ / name); }
  std::vector<std::string> names() { return dir_.names(); }
  unsigned mode(const std::string& name) { return test::mode_of(dir_ / name); }
  test::TempDir dir_{"tavo-identity"};
};

TEST_F(IdentityFiles, FirstStartCreatesBothKeysOnce) {
  auto host = HostIdentityKeypair::load_or_generate(dir_.path());
  auto controller = ControllerIdentityKeypair::load_or_generate(dir_.path());
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(controller) << controller.error();
  // The exact list also shows that writing the keys leaves no temporary file behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"controller_ed25519.key", "host_ed25519.key"}));
  for (const char* f : {"controller_ed25519.key", "host_ed25519.key"}) {
    EXPECT_EQ(slurp(f).size(), 32u) << f;
    EXPECT_EQ(mode(f), 0600u) << f;
  }
  EXPECT_NE(host->pubkey_hex(), controller->pubkey_hex());
  // The second load has to find the stored key: generating again would give another public key.
  EXPECT_EQ(HostIdentityKeypair::load_or_generate(dir_.path()).value().pubkey_hex(), host->pubkey_hex());
  EXPECT_EQ(ControllerIdentityKeypair::load_or_generate(dir_.path()).value().pubkey_hex(),
            controller->pubkey_hex());
}

TEST_F(IdentityFiles, AcceptedFormsLegacyKeyAndDamagedFiles) {
  // Hex text with a line feed: accepted as is, not rewritten.
  put("controller_ed25519.key", std::string(kSeed) + "\n");
  EXPECT_EQ(ControllerIdentityKeypair::load_or_generate(dir_.path()).value().pubkey_hex(), kPublic);
  EXPECT_EQ(slurp("controller_ed25519.key"), std::string(kSeed) + "\n");

  // Only the legacy file: it becomes the host identity and stays in place.
  const auto seed = unhex(kSeed);
  // The legacy file holds the raw 32 bytes here; its hex form is ignored, as the next test shows.
  put("device-ed25519.key", std::string(seed.begin(), seed.end()));
  auto host = HostIdentityKeypair::load_or_generate(dir_.path());
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->pubkey_hex(), kPublic);
  // The new host file holds 32 raw bytes, which is why it is encoded before being compared with
  // the hex seed.
  EXPECT_EQ(hex_encode(slurp("host_ed25519.key")), kSeed);
  EXPECT_TRUE(fs::exists(dir_ / "device-ed25519.key"));
}

TEST_F(IdentityFiles, LegacyHexIsIgnoredAndDamagedKeysAreKeptAside) {
  put("device-ed25519.key", kSeed);  // hex form: not accepted for the legacy file
  // 31 and 33 bytes lie on either side of the 32 of a raw key, and neither is the 64 digits of a
  // hex one.
  put("host_ed25519.key", std::string(31, 'k'));
  put("controller_ed25519.key", std::string(33, 'k'));
  auto host = HostIdentityKeypair::load_or_generate(dir_.path());
  auto controller = ControllerIdentityKeypair::load_or_generate(dir_.path());
  ASSERT_TRUE(host && controller);
  // Had the hex text in the legacy file been accepted, this would be kPublic.
  EXPECT_NE(host->pubkey_hex(), kPublic);
  EXPECT_EQ(slurp("host_ed25519.key").size(), 32u);
  // The ending after "damaged-" isn't fixed, so the names are matched by prefix. The contents must
  // be the old bytes, so that a replaced key is not lost.
  int kept = 0;
  for (const auto& name : names()) {
    if (name.starts_with("host_ed25519.key.damaged-")) {
      EXPECT_EQ(slurp(name), std::string(31, 'k'));
      ++kept;
    }
    if (name.starts_with("controller_ed25519.key.damaged-")) {
      EXPECT_EQ(slurp(name), std::string(33, 'k'));
      ++kept;
    }
  }
  EXPECT_EQ(kept, 2);
}

TEST_F(IdentityFiles, UnreadableKeyIsReportedNeverReplaced) {
  // A key "file" that cannot be read (here a folder) must not be answered with a new key.
  fs::create_directories(dir_ / "host_ed25519.key");
  auto host = HostIdentityKeypair::load_or_generate(dir_.path());
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().starts_with("unable to read host_ed25519.key: ")) << host.error();
  // The folder must still be there under its own name: it is not moved aside as a damaged key is.
  EXPECT_TRUE(fs::is_directory(dir_ / "host_ed25519.key"));

  // A data directory below a plain file cannot be created.
  put("plain", "x");
  auto nowhere = HostIdentityKeypair::load_or_generate(dir_ / "plain" / "sub");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "unable to create host key directory: Not a directory");
  auto controller = ControllerIdentityKeypair::load_or_generate(dir_ / "plain" / "sub");
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error(), "unable to create controller key directory: Not a directory");
}

TEST(ControllerIdentities, EphemeralUntilLoadedThenTheDataDirectorysKey) {
  test::TempDir dir("tavo-controller-ids");
  ControllerIdentities ids;
  const auto before = ids.active();
  ASSERT_TRUE(before);
  // The first call to active makes a key and the next returns the same one, so a controller
  // without a data directory keeps one identity while it runs.
  EXPECT_EQ(ids.active().value().pubkey_hex(), before->pubkey_hex());
  EXPECT_NE(before->pubkey_hex(), kPublic);
  EXPECT_TRUE(dir.names().empty());  // an ephemeral identity is never stored

  test::put_file(dir / "controller_ed25519.key", kSeed);
  auto loaded = ids.load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->pubkey_hex(), kPublic);
  EXPECT_EQ(ids.active().value().pubkey_hex(), kPublic);

  // A directory that cannot hold keys: an ephemeral identity, still usable.
  test::put_file(dir / "plain", "x");
  // The failed load still returns a key, and that new key becomes the active one: the kPublic
  // identity loaded before is dropped, not kept.
  auto fallback = ids.load(dir / "plain" / "sub");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->pubkey_hex(), kPublic);
  EXPECT_EQ(ids.active().value().pubkey_hex(), fallback->pubkey_hex());
}

TEST(ControllerIdentities, EachOwnerSignsWithItsOwnDirectorysKey) {
  // Two devices in one process (a phone's state and a desktop's) never share a key.
  test::TempDir phone_dir("tavo-controller-ids");
  test::TempDir desktop_dir("tavo-controller-ids");
  test::put_file(phone_dir / "controller_ed25519.key", kSeed);
  ControllerIdentities phone;
  ControllerIdentities desktop;
  ControllerIdentities fresh;
  ASSERT_TRUE(phone.load(phone_dir.path()));
  ASSERT_TRUE(desktop.load(desktop_dir.path()));
  auto host = HostIdentityKeypair::generate_ephemeral();
  ASSERT_TRUE(host);
  // The lease key is the host's key in the controller role. It doesn't replace the active key:
  // desktop_key, read after this, still equals the one stored in desktop_dir.
  desktop.set_lease_identity(ControllerIdentityKeypair::same_key_as(*host));

  EXPECT_EQ(phone.active().value().pubkey_hex(), kPublic);
  const std::string desktop_key = desktop.active().value().pubkey_hex();
  EXPECT_NE(desktop_key, kPublic);
  EXPECT_EQ(ControllerIdentities().load(desktop_dir.path()).value().pubkey_hex(), desktop_key);  // stored
  EXPECT_NE(fresh.active().value().pubkey_hex(), kPublic);
  EXPECT_NE(fresh.active().value().pubkey_hex(), desktop_key);
  EXPECT_TRUE(desktop.lease_identity(host->pubkey_hex()));
  EXPECT_FALSE(phone.lease_identity(host->pubkey_hex()));
}

TEST(ControllerIdentities, OnlyTheKeyALeaseNamesSignsForIt) {
  ControllerIdentities ids;
  auto host = HostIdentityKeypair::generate_ephemeral();
  ASSERT_TRUE(host);
  ids.set_lease_identity(ControllerIdentityKeypair::same_key_as(*host));
  // The same key, signing in the controller's role: hosts check it as a controller's.
  const auto signer = ids.lease_identity(" " + host->pubkey_hex() + " ");
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->pubkey_hex(), host->pubkey_hex());
  // This local hides the transcript helper for the rest of the test; filling it with 7 gives the
  // same value as transcript(7).
  TranscriptId transcript{};
  transcript.fill(7);
  const auto sig = signer->sign_transcript(transcript, "client-1");
  ASSERT_TRUE(sig);
  // The signature verifies in one role only, so what a lease key signs can't pass as the host's
  // own signature.
  EXPECT_TRUE(verify_controller_transcript_signature(host->pubkey_hex(), transcript, "client-1", *sig));
  EXPECT_FALSE(verify_host_transcript_signature(host->pubkey_hex(), transcript, *sig));

  auto other = HostIdentityKeypair::generate_ephemeral();
  ASSERT_TRUE(other);
  for (const std::string& key : {other->pubkey_hex(), std::string(), std::string("not a key")}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(ids.lease_identity(key));
  }
  // Clearing the lease takes the key away again: even the right public key finds nothing
  // afterwards.
  ids.set_lease_identity(std::nullopt);
  EXPECT_FALSE(ids.lease_identity(host->pubkey_hex()));
}

}  // namespace
}  // namespace tavo::remote::e2ee
