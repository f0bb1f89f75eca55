// Authorized session leases and staged PINs, on a clock the test moves: what a recording
// takes (the PIN given, else the staged one, else the previous lease's), how leases are
// found and when they lapse, and that a PIN only ever opens for the host it authorized.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "app/state/session_leases.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::session_leases_tests {
namespace {

using test::TempDir;

// Nearly all tests here drive one SessionLeases object over a temporary directory, with a clock
// read from a plain integer, so time moves only when a test changes it. They write through record,
// which leaves out the arguments a case does not need, and read back through pin_of or a direct
// lookup. Leases and staged PINs carry over from one call to the next within a test, so the order
// of calls is part of what is checked. A lease holds its PIN sealed, and opening it takes a host
// key as well as the lease. The last test builds its own object, over a regular file instead of a
// directory.
constexpr std::string_view kHostKey = "9f3a0c52b1e84d7f6a2c9e0b5d4f8a1c3e7b2d6f0a9c8e5b4d3f2a1c0e9b8d7f";

// The defaults describe a host with a direct address and a key, so a test names just the part it
// varies. Passing std::nullopt as the key gives a session without one, which is not the same as
// leaving the argument out.
LeaseSession session(std::string host_id, std::string address = "192.168.1.20:17582",
                     std::optional<std::string> key = std::string(kHostKey)) {
  return {std::move(host_id), "Office PC", "windows", std::move(address), std::move(key)};
}

// GoogleTest builds a new fixture for each test, so leases, staged PINs and clock changes do not
// carry over between tests.
struct LeasesFixture : ::testing::Test {
  TempDir dir{"tavo-leases"};
  std::uint64_t now = 1'700'000'000'000;
  // The lambda captures this and reads now at each call, so a test moves time by assigning to now.
  // The order of the members matters: dir and now are set up before leases uses them, and dir is
  // destroyed after it.
  SessionLeases leases{dir.path(), [this] { return now; }};

  void record(const LeaseSession& s, std::optional<std::string_view> pin = std::nullopt,
              std::optional<std::string> addr = std::nullopt) {
    // The two std::nullopt arguments in the middle are the mesh node and the peer code; tests that
    // need either call the leases object directly.
    leases.record_authorized_session_lease(s, std::move(addr), std::nullopt, std::nullopt, pin);
  }
  // std::nullopt covers two outcomes, no lease found and a lease whose PIN does not open. A test
  // that must tell them apart looks the lease up itself.
  std::optional<std::string> pin_of(std::string_view host_id) {
    const auto lease = leases.lookup_authorized_session_lease(host_id);
    if (!lease) return std::nullopt;
    return leases.unseal_lease_pin(*lease, kHostKey);
  }
};

TEST_F(LeasesFixture, RecordsWhatReachesTheHostForADay) {
  // The blanks are trimmed before storing: " host-1 " is found as host-1 and " 2468 " opens as
  // 2468.
  record(session(" host-1 "), " 2468 ");
  const auto lease = leases.lookup_authorized_session_lease("host-1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->host_id, "host-1");
  EXPECT_EQ(lease->host_name, "Office PC");
  EXPECT_EQ(lease->platform, "windows");
  EXPECT_EQ(lease->addr, "192.168.1.20:17582");
  EXPECT_EQ(lease->peer_code, derive_peer_code("host-1"));
  EXPECT_EQ(lease->host_identity_pubkey_hex, kHostKey);
  EXPECT_EQ(lease->expires_at_ms, now + kSessionLeaseLifetimeMs);
  ASSERT_TRUE(lease->sealed_pin);
  EXPECT_TRUE(lease->sealed_pin->starts_with("enc:v1:")) << "sealed at rest";
  // The prefix alone would not prove the sealing, so the digits must not occur anywhere in the
  // stored text either.
  EXPECT_EQ(lease->sealed_pin->find("2468"), std::string::npos);
  EXPECT_EQ(leases.unseal_lease_pin(*lease, kHostKey), "2468");
}

TEST_F(LeasesFixture, ABlankHostIdRecordsNothingAndLeavesTheStagedPin) {
  leases.stage_pending_auth_pin(std::nullopt, "host-1", "1234");
  // The blank id takes nothing with it, so the PIN staged for host-1 is still there for a later
  // recording.
  record(session(" \t "));
  EXPECT_TRUE(leases.unexpired_leases().empty());
  EXPECT_EQ(leases.staged_pin_keys(), std::vector<std::string>{"host:host-1"});
}

TEST_F(LeasesFixture, AStagedPinIsTakenOnceAndThenKeptByTheLease) {
  // One call stages the PIN under two keys, the attempt and the host, both trimmed.
  leases.stage_pending_auth_pin(" attempt-7 ", " host-1 ", " 1234 ");
  EXPECT_EQ(leases.staged_pin_keys(), (std::vector<std::string>{"attempt:attempt-7", "host:host-1"}));
  record(session("host-1"));
  EXPECT_EQ(pin_of("host-1"), "1234");
  // record passes no attempt id, so the recording matches by host and the attempt entry survives
  // it.
  EXPECT_EQ(leases.staged_pin_keys(), std::vector<std::string>{"attempt:attempt-7"}) << "the host entry is consumed";
  now += 1000;
  record(session("host-1"));
  EXPECT_EQ(pin_of("host-1"), "1234") << "kept from the lease it replaces";
  record(session("host-1"), "5678");
  EXPECT_EQ(pin_of("host-1"), "5678") << "a PIN given wins";
}

TEST_F(LeasesFixture, AStagedPinLapsesAfterTwoMinutes) {
  struct Case {
    std::uint64_t age_ms;
    std::optional<std::string> pin;
  };
  // The limit is exclusive: a PIN 119'999 ms old is still taken, one of exactly 120'000 ms is not.
  const Case cases[] = {{0, "1234"}, {119'999, "1234"}, {120'000, std::nullopt}, {500'000, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    // A lease left by the previous case would hand its PIN on and hide a lapse, so each case
    // starts empty.
    leases.clear_authorized_session_leases();
    leases.stage_pending_auth_pin(std::nullopt, "host-1", "1234");
    now += c.age_ms;
    record(session("host-1"));
    EXPECT_EQ(pin_of("host-1"), c.pin);
    // This holds for both outcomes: a fresh PIN is consumed by the recording, and a lapsed one is
    // dropped.
    EXPECT_TRUE(leases.staged_pin_keys().empty());
  }
}

// An address with a URL scheme, or a blank one, does not count as direct. Each is tried in three
// states: with no earlier lease nothing is stored, after a direct address the earlier one stays,
// and an address passed as an argument is stored in its place.
TEST_F(LeasesFixture, OnlyDirectAddressesAreRemembered) {
  for (std::string_view url : {"relay://relay.example.com/room", "ws://10.0.0.5:17582/trp", "wss://r.example.com/trp", "  "}) {
    SCOPED_TRACE(url);
    leases.clear_authorized_session_leases();
    record(session("host-1", std::string(url)));
    EXPECT_EQ(leases.lookup_authorized_session_lease("host-1")->addr, std::nullopt);
    record(session("host-1", " 10.0.0.5:17582 "));
    record(session("host-1", std::string(url)));
    EXPECT_EQ(leases.lookup_authorized_session_lease("host-1")->addr, "10.0.0.5:17582") << "kept from before";
    record(session("host-1", std::string(url)), std::nullopt, "lan-box:17582");
    EXPECT_EQ(leases.lookup_authorized_session_lease("host-1")->addr, "lan-box:17582") << "the argument wins";
  }
}

TEST_F(LeasesFixture, ARefreshKeepsThePartsItIsNotGiven) {
  const MeshNodeSummary node{*json::RawJson::parse(R"({"device_id":"host-1","online":true})")};
  leases.record_authorized_session_lease(session("host-1"), std::nullopt, node, "123456789", "1234");
  now += 60'000;
  // This refresh brings no node, key or PIN, and its address is not direct, so those values can
  // come only from the first lease. The peer code is the exception: 123456789 is not carried over.
  record(session("host-1", "relay://r/x", std::nullopt));
  const auto lease = leases.lookup_authorized_session_lease("host-1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->mesh_node, node);
  EXPECT_EQ(lease->host_identity_pubkey_hex, kHostKey);
  EXPECT_EQ(lease->addr, "192.168.1.20:17582");
  EXPECT_EQ(lease->peer_code, derive_peer_code("host-1")) << "the code is derived again when not given";
  EXPECT_EQ(lease->expires_at_ms, now + kSessionLeaseLifetimeMs) << "a day from the refresh";
  EXPECT_EQ(pin_of("host-1"), "1234");
}

TEST_F(LeasesFixture, FindsALeaseByHostIdAddressOrPeerCode) {
  record(session("host-1"));
  record(session("host-2", "10.0.0.9:17582"));
  // host-3 has no direct address, so apart from its id the explicit code is what finds it.
  leases.record_authorized_session_lease(session("host-3", "relay://r"), std::nullopt, std::nullopt, "123456789",
                                         std::nullopt);
  struct Case {
    std::string_view key;
    std::optional<std::string_view> host;
  };
  const Case cases[] = {
      {"host-2", "host-2"},
      {"  host-1\n", "host-1"},
      {"10.0.0.9:17582", "host-2"},
      {" 10.0.0.9:17582 ", "host-2"},
      {"123456789", "host-3"},
      {"123 456-789", "host-3"},
      {"code: 123-456-789.", "host-3"},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"10.0.0.9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto found = leases.lookup_authorized_session_lease(c.key);
    EXPECT_EQ(found ? std::optional<std::string_view>(found->host_id) : std::nullopt, c.host);
  }
}

TEST_F(LeasesFixture, ALeaseLapsesExactlyADayLater) {
  record(session("host-1"));
  // One millisecond before the end the lease still counts; at exactly the recording time plus the
  // lifetime it does not.
  now += kSessionLeaseLifetimeMs - 1;
  EXPECT_TRUE(leases.lookup_authorized_session_lease("host-1"));
  EXPECT_EQ(leases.unexpired_leases().size(), 1u);
  now += 1;
  EXPECT_TRUE(leases.unexpired_leases().empty());
  EXPECT_FALSE(leases.lookup_authorized_session_lease("host-1"));
  // Turning the clock back puts the time within the lifetime again, which tells a lease that was
  // erased from one that was only filtered out.
  now -= 1;
  EXPECT_FALSE(leases.lookup_authorized_session_lease("host-1")) << "the lapsed lease was removed";
}

TEST_F(LeasesFixture, ExpiryTimesSaturate) {
  // This close to the maximum, adding either lifetime would wrap round to a small number, and both
  // the staged PIN and the lease would look expired at once. Held at the maximum, both stay
  // usable.
  now = std::numeric_limits<std::uint64_t>::max() - 10;
  leases.stage_pending_auth_pin(std::nullopt, "host-1", "1234");
  record(session("host-1"));
  const auto lease = leases.lookup_authorized_session_lease("host-1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->expires_at_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(leases.unseal_lease_pin(*lease, kHostKey), "1234");
}

TEST_F(LeasesFixture, RemoveAndClear) {
  record(session("host-1"));
  record(session("host-2"));
  // host-3 has no lease, so this entry shows that clearing drops staged PINs as well as leases.
  leases.stage_pending_auth_pin("attempt-1", "host-3", "1234");
  leases.remove_authorized_session_lease("  host-1 ");
  EXPECT_FALSE(leases.lookup_authorized_session_lease("host-1"));
  EXPECT_TRUE(leases.lookup_authorized_session_lease("host-2"));
  leases.clear_authorized_session_leases();
  EXPECT_TRUE(leases.unexpired_leases().empty());
  EXPECT_TRUE(leases.staged_pin_keys().empty());
}

TEST_F(LeasesFixture, StagingWithoutKeysOnlySweeps) {
  leases.stage_pending_auth_pin("attempt-1", "host-1", "1234");
  now += kStagedPinLifetimeMs;
  // With no attempt id and a blank host id this call has no key to stage under, yet the two
  // entries that have just reached their lifetime are gone afterwards.
  leases.stage_pending_auth_pin(std::nullopt, " ", "5678");
  EXPECT_TRUE(leases.staged_pin_keys().empty());
  leases.stage_pending_auth_pin("attempt-2", "host-2", "  ");
  EXPECT_TRUE(leases.staged_pin_keys().empty()) << "a blank PIN stages nothing";
}

TEST_F(LeasesFixture, APinOpensOnlyForTheHostKeyItAuthorized) {
  record(session("host-1"), "1234");
  record(session("host-2", "10.0.0.2:17582", std::nullopt), "5678");
  const auto keyed = *leases.lookup_authorized_session_lease("host-1");
  const auto unkeyed = *leases.lookup_authorized_session_lease("host-2");
  std::string upper(kHostKey);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other(kHostKey);
  // The constant ends in f, so changing the last digit is enough to make a different key.
  other.back() = '0';
  struct Case {
    const char* name;
    const AuthorizedSessionLease& lease;
    std::optional<std::string> session_key;
    std::optional<std::string> pin;
  };
  // A lease recorded with a key opens its PIN only to a session with the same key, compared
  // without regard to case or outer blanks; a missing or blank key counts as a mismatch. A lease
  // recorded without a key has nothing to compare, so its PIN opens in both of the last rows.
  const Case cases[] = {
      {"same key", keyed, std::string(kHostKey), "1234"},
      {"same key, other case and blanks", keyed, " " + upper + " ", "1234"},
      {"other key", keyed, other, std::nullopt},
      {"session without key", keyed, std::nullopt, std::nullopt},
      {"session with a blank key", keyed, " ", std::nullopt},
      {"lease without key", unkeyed, other, "5678"},
      {"neither has a key", unkeyed, std::nullopt, "5678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leases.unseal_lease_pin(c.lease, c.session_key), c.pin);
  }
  AuthorizedSessionLease no_pin = keyed;
  no_pin.sealed_pin.reset();
  EXPECT_EQ(leases.unseal_lease_pin(no_pin, kHostKey), std::nullopt);
  AuthorizedSessionLease broken = keyed;
  // Sealed text that does not open gives std::nullopt, the same result as a lease with no PIN.
  broken.sealed_pin = "enc:v1:AAAA";
  EXPECT_EQ(leases.unseal_lease_pin(broken, kHostKey), std::nullopt);
}

TEST(SessionLeases, APinThatCannotBeSealedIsNeitherStagedNorKept) {
  TempDir dir{"tavo-leases"};
  // A regular file stands where the object expects its directory, so nothing can be created
  // beneath it and sealing fails.
  test::put_file(dir / "plain", "");
  std::uint64_t now = 1000;
  SessionLeases leases{dir / "plain", [&] { return now; }};
  leases.stage_pending_auth_pin("attempt-1", "host-1", "1234");
  EXPECT_TRUE(leases.staged_pin_keys().empty());
  // Losing the PIN does not fail the recording: the lease is stored with sealed_pin empty, not
  // with the PIN in clear text.
  leases.record_authorized_session_lease(session("host-1"), std::nullopt, std::nullopt, std::nullopt, "1234");
  const auto lease = leases.lookup_authorized_session_lease("host-1");
  ASSERT_TRUE(lease) << "the lease is still recorded";
  EXPECT_EQ(lease->sealed_pin, std::nullopt);
}

}  // namespace
}  // namespace tavo::app::session_leases_tests
