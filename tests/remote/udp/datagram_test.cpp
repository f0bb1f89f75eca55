// Fast-path datagrams: byte-exact vectors checked against an independent computation with
// python3-cryptography, the checks of opening, the replay window and the key text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/wire/le.hpp"
#include "remote/udp/datagram.hpp"
#include "support/python_vectors.hpp"

namespace tavo::remote::udp {
namespace {

// The bytes run upward from 0x80 with none repeated, so a swapped or shifted byte shows in what is
// derived from them. The first eight, 80 to 87, read as a little-endian number give the session id
// 0x8786858483828180 expected further down.
UdpSessionKey test_key() {
  UdpSessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  return k;
}

// Each call makes a separate cipher whose own sequence starts at 1, even for the same key. Tests
// use that to play two ends of one session. A failed creation throws, so the test fails instead of
// going on without a cipher.
std::shared_ptr<TrpUdpCipher> cipher_of(const UdpSessionKey& k) {
  auto c = TrpUdpCipher::create(k);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

std::vector<std::uint8_t> bytes(std::string_view hex) { return *hex_decode(hex); }

struct Vector {
  std::string_view name, value;
};
constexpr Vector kVectors[] = {
    {"input_seq1", "5456030080818283848586870100000000000000986da8ef949ca196b247e3498955538693c4030b16"},
    {"probe_seq2",
     "54560100808182838485868702000000000000007c6f1b940ffb0edfdd1371c95f89c2ba553ada46ce196d8f1c"},
    {"empty_seq3", "54560c00808182838485868703000000000000000d3be050a2b86549d7b18497cf988e6e"},
    {"host_fragment_seq1",
     "545604018081828384858687010000000000000086b3e90ffd3528e4c5427837bf17e3b4c89d18eb13b207c5c12e"
     "1093eb"},
};

// The order of the controller's three seals matters: each takes the cipher's next sequence, which
// the names seq1 to seq3 record. The host seals with a cipher of its own, so its fragment is
// number 1 again.
std::map<std::string, std::string> our_vectors() {
  auto controller = cipher_of(test_key());
  auto host = cipher_of(test_key());
  std::map<std::string, std::string> v;
  v["input_seq1"] = hex_encode(*seal_client_input_or_ack(*controller, bytes("0102030405")));
  v["probe_seq2"] = hex_encode(*seal_client_probe_with_rx_state(*controller, 1234, 1));
  v["empty_seq3"] = hex_encode(*controller->seal_datagram(kind::audio, kDirToHost, {}));
  // The explicit length 8 keeps the zero bytes; without it the string would end at the first of
  // them, after one byte.
  const std::string frag = std::string("\x07\0\0\0\0\0\x01\0", 8) + "frame";
  v["host_fragment_seq1"] =
      hex_encode(*host->seal_datagram(kind::video_fragment, kDirToController, byte_view(frag)));
  return v;
}

TEST(FastPathCipher, MatchesTheVectors) {
  auto ours = our_vectors();
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // A name missing from the map yields an empty string here, so it fails the comparison like a
    // wrong value.
    EXPECT_EQ(ours[std::string(v.name)], v.value);
  }
}

TEST(FastPathCipher, VectorsAgreeWithPythonCryptography) {
  TAVO_PYTHON_VECTORS(peer, "tests/remote/udp/datagram_vectors.py");
  auto theirs = peer.values;
  // Compared before the loop, because looking up a missing name with [] would add an entry and
  // change the size.
  ASSERT_EQ(theirs.size(), std::size(kVectors));
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(theirs[std::string(v.name)], v.value);
  }
}

TEST(FastPathCipher, HeaderCarriesKeyDerivedSessionIdAndSequence) {
  const auto key = test_key();
  auto c = cipher_of(key);
  EXPECT_EQ(c->session_id(), 0x8786858483828180ULL);
  auto d = *seal_client_probe(*c, 7);
  ASSERT_EQ(d.size(), 8 + kSealOverhead);
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 4, d.begin() + 12),
            std::vector<std::uint8_t>(key.begin(), key.begin() + 8));
  EXPECT_EQ(d[12], 1);  // the first datagram of a cipher carries sequence 1
  EXPECT_EQ(peek_datagram_session_id(d), c->session_id());
  // An empty payload still makes 36 bytes, so 35 is the longest length that can't be a datagram.
  EXPECT_EQ(peek_datagram_session_id(std::span(d).first(35)), std::nullopt);
}

TEST(FastPathCipher, OpensOnlyWhatItShould) {
  const auto key = test_key();
  auto controller = cipher_of(key);
  auto sealed = *seal_client_input_or_ack(*controller, bytes("aabbcc"));
  auto empty = *controller->seal_datagram(kind::input_or_ack, kDirToHost, {});
  ASSERT_EQ(empty.size(), 36U);

  UdpSessionKey other = key;
  other[0] ^= 1;
  // The changed bit lies in the first key byte, which also feeds the session id, so this datagram
  // differs in both key and id.
  auto foreign = *seal_client_input_or_ack(*cipher_of(other), bytes("aabbcc"));
  // Same key and session, and sequence 1, which the host has not yet accepted when this case runs:
  // only the direction can make it fail.
  auto from_host = *cipher_of(key)->seal_datagram(kind::audio, kDirToController, bytes("01"));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool opens;
  };
  std::vector<Case> cases = {
      {"36 bytes, empty payload", empty, true},
      {"35 bytes", std::vector<std::uint8_t>(empty.begin(), empty.end() - 1), false},
      {"another session", foreign, false},
      {"the host's own direction reflected", from_host, false},
  };
  // Every header byte must be covered by the checks, the sequence included. Changing the
  // sequence's highest byte turns 1 into 2^56 + 1; were that number to enter the replay window
  // before the datagram proved genuine, the intact one would later be refused as too old.
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    auto t = sealed;
    t[i] ^= 0x01;
    cases.push_back({"header byte changed", t, false});
  }
  for (std::size_t i : {kHeaderSize, sealed.size() - 1}) {
    auto t = sealed;
    t[i] ^= 0x80;
    cases.push_back({"body or tag changed", t, false});
  }
  // Placed after all the altered copies, which mostly carry the same sequence 1: a refused
  // datagram must not use up its number. The repeat that follows is then refused as a replay.
  cases.push_back({"intact", sealed, true});
  cases.push_back({"the same datagram again", sealed, false});

  // One receiver serves all the cases in order, since its replay window carries over. It accepts
  // sequence 2 (the empty datagram) first, and then 1 as late but new.
  auto host = cipher_of(key);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = host->open_datagram(kDirToHost, c.datagram);
    EXPECT_EQ(o.has_value(), c.opens);
  }
  auto again = *seal_client_input_or_ack(*controller, bytes("aabbcc"));
  auto o = host->open_datagram_in_place_detailed(kDirToHost, again);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, kind::input_or_ack);
  // The controller had already sealed number 1 with the payload and number 2 empty.
  EXPECT_EQ(o->sequence, 3U);
  EXPECT_EQ(hex_encode(o->plaintext), "aabbcc");
  // In place: the plaintext lies in the datagram's own buffer.
  EXPECT_EQ(o->plaintext.data(), again.data() + kHeaderSize);
}

TEST(FastPathCipher, CounterNeverWraps) {
  // Starting at the maximum less one leaves room for a single seal; the next must return an error,
  // because a wrapped counter would repeat numbers under the same key.
  auto c = *TrpUdpCipher::create_at(test_key(), std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(c->seal_datagram(kind::audio, kDirToController, {}));
  auto last = c->seal_datagram(kind::audio, kDirToController, {});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "UDP AEAD sequence counter exhausted");
}

TEST(FastPathCipher, ConcurrentUsersGetDistinctSequencesAndOneAcceptance) {
  auto sender = cipher_of(test_key());
  auto receiver = cipher_of(test_key());
  // 6 × 80 = 480 numbers: even if 480 is accepted first, number 1 is 479 behind and still within
  // the 511 the window allows. Larger counts could make genuine datagrams fail as too old,
  // depending on thread timing.
  constexpr int kThreads = 6, kEach = 80;  // all within one replay window
  std::vector<std::vector<std::vector<std::uint8_t>>> sealed(kThreads);
  {
    // Each thread appends only to its own inner vector and the outer one is already sized, so no
    // lock is needed. The threads join at the end of the block, before the results are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) sealed[t].push_back(*seal_client_probe(*sender, i));
      });
    }
  }
  std::set<std::uint64_t> seqs;
  // The sequence is the little-endian number at offset 12; the set drops repeats, so a number
  // given out twice makes its size fall short of 480.
  for (auto& v : sealed)
    for (auto& d : v) seqs.insert(proto::wire::le::u64(&d[12]));
  EXPECT_EQ(seqs.size(), std::size_t{kThreads * kEach});

  // Every datagram offered by every thread at once: each is accepted exactly once.
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        // All threads walk the same order to collide on the same datagrams: 2880 offers, 480
        // acceptances. The buffers are shared, so opening in place, which writes the plaintext
        // over them, would not do here.
        for (auto& v : sealed)
          for (auto& d : v)
            if (receiver->open_datagram(kDirToHost, d)) ++accepted;
      });
    }
  }
  EXPECT_EQ(accepted.load(), kThreads * kEach);
}

TEST(ReplayWindow, Table) {
  struct Step {
    std::uint64_t seq;
    // 1 means a new highest number, 0 an older one not seen before, 2 a refusal, either as a
    // repeat or as too old.
    std::uint8_t result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // With 1000 highest, 489 is 511 behind and accepted, while 488 is 512 behind and refused. After
  // the jump from 10 to 600, 100 is 500 behind and new, but 88 is 512 behind. The steps around
  // multiples of 64 check that marks survive a shift across words.
  const Case cases[] = {
      {"duplicate of the highest", {{100, 1}, {100, 2}}},
      {"late but new", {{100, 1}, {99, 0}, {99, 2}}},
      {"511 behind is the edge", {{1000, 1}, {489, 0}, {488, 2}}},
      {"a jump of 512 or more empties the window", {{10, 1}, {600, 1}, {100, 0}, {100, 2}, {88, 2}}},
      {"any first number, 0 included", {{0, 1}, {0, 2}, {1, 1}}},
      {"word boundaries", {{200, 1}, {136, 0}, {137, 0}, {135, 0}, {264, 1}, {136, 2}, {200, 2}, {201, 0}}},
      {"shift by exactly one word", {{64, 1}, {0, 0}, {128, 1}, {0, 2}, {64, 2}, {65, 0}}},
      {"far first number", {{std::numeric_limits<std::uint64_t>::max() - 1, 1}, {0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.seq);
      EXPECT_EQ(w.check_and_accept_detailed(s.seq), s.result);
    }
  }
}

TEST(ReplayWindow, AcceptsEveryNumberOnceInAnyOrderWithinTheWindow) {
  ReplayWindow w;
  ASSERT_EQ(w.check_and_accept_detailed(1000), 1);
  // Every number 489..999 in a scrambled order is new once, then refused.
  std::vector<std::uint64_t> order;
  for (std::uint64_t s = 489; s < 1000; ++s) order.push_back(s);
  // Swaps by a fixed formula scramble the order the same way on every run, and keep each number
  // present exactly once.
  for (std::size_t i = 0; i < order.size(); ++i) std::swap(order[i], order[(i * 7919) % order.size()]);
  // The highest stays 1000 throughout, so the window never moves and 489, 511 behind, remains
  // acceptable whenever it comes.
  for (auto s : order) ASSERT_EQ(w.check_and_accept_detailed(s), 0) << s;
  for (auto s : order) ASSERT_EQ(w.check_and_accept_detailed(s), 2) << s;
}

TEST(UdpSessionKey, TextForms) {
  const std::string hex = hex_encode(test_key());
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text;
    bool parses;
  };
  // Upper case and surrounding white space are accepted; a digit short, two digits over, a
  // character that is not hex and empty text are each refused.
  const Case cases[] = {
      {hex, true},
      {"  " + upper + "\n", true},
      {hex.substr(0, 63), false},
      {hex + "00", false},
      {hex.substr(0, 62) + "zz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_udp_session_key(c.text);
    ASSERT_EQ(p.has_value(), c.parses);
    if (p) {
      EXPECT_EQ(p->key, test_key());
      EXPECT_EQ(p->session_id, 0x8786858483828180ULL);
    }
  }
  auto g = *generate_udp_session_key();
  EXPECT_EQ(g.key_hex.size(), 64U);
  EXPECT_EQ(parse_udp_session_key(g.key_hex)->key, g.key);
  EXPECT_EQ(g.session_id, session_id_of_key(g.key));
  // A second call must give a different key; two random 32-byte keys agree by chance too rarely to
  // matter.
  EXPECT_NE(generate_udp_session_key()->key, g.key);
}

TEST(ProbeEcho, RoundTripTime) {
  // Builds an echo as a probe carries it: the send time in eight little-endian bytes, then a ninth
  // byte for the receive state.
  auto payload = [](std::uint64_t sent) {
    std::vector<std::uint8_t> p(9, 1);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(sent >> (8 * i));
    return p;
  };
  // An echo within the same millisecond counts as 1, not 0.
  EXPECT_EQ(rtt_from_probe_echo(payload(1000), 1000), 1U);
  EXPECT_EQ(rtt_from_probe_echo(payload(1000), 1042), 42U);
  // 9000 ms have passed, but the result is capped at 5000. A clock reading before the send time,
  // or fewer than eight bytes, gives no result at all.
  EXPECT_EQ(rtt_from_probe_echo(payload(1000), 10000), 5000U);
  EXPECT_EQ(rtt_from_probe_echo(payload(1000), 999), std::nullopt);
  EXPECT_EQ(rtt_from_probe_echo(std::span<const std::uint8_t>(payload(1)).first(7), 5), std::nullopt);
}

}  // namespace
}  // namespace tavo::remote::udp
