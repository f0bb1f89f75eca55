/*
 * Seals and opens the datagrams of one session, and makes, parses and identifies its key. Sealing
 * claims a sequence number from an atomic counter, writes the header, derives the nonce from it
 * and encrypts behind it; opening checks the header, authenticates, and only then asks the replay
 * window. Both borrow an AEAD context through a lease, so concurrent callers never use the same
 * one at once. The functions at the end fix the kind and direction for the controller's side and
 * turn a probe echo into a round-trip time.
 */
#include "remote/udp/datagram.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "proto/wire/le.hpp"

namespace tavo::remote::udp {
namespace le = proto::wire::le;

std::uint64_t session_id_of_key(std::span<const std::uint8_t, kKeySize> key) noexcept {
  return le::u64(key.data());
}

// ---- Replay window ------------------------------------------------------------------

void ReplayWindow::shift_left(std::uint64_t d) noexcept {
  // A jump of 512 or more pushes every old mark out of range, so nothing is left to move.
  if (d >= kWidth) {
    bits_.fill(0);
    return;
  }
  const std::size_t words = d / 64;
  const unsigned bits = d % 64;
  // Runs from the top word down because each word is built from lower ones, which must still hold
  // their old values. With d = 70, words is 1 and bits is 6: word 1 becomes old word 0 shifted
  // left by 6, and word 2 also takes the top 6 bits of old word 0, so the old highest moves from
  // bit 0 to bit 70.
  for (std::size_t i = bits_.size(); i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= words) {
      v = bits_[i - words] << bits;
      // Without the test for zero bits, a whole-word shift would shift right by 64, which is
      // undefined for a 64-bit value.
      if (bits != 0 && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bits);
    }
    bits_[i] = v;
  }
}

std::uint8_t ReplayWindow::check_and_accept_detailed(std::uint64_t seq) noexcept {
  if (!initialised_) {
    initialised_ = true;
    bits_.fill(0);
    set(0);
    highest_ = seq;
    return kAcceptedNewHighest;
  }
  // The marks are relative to the highest number, so they move by the same distance as it does.
  // Going from 100 to 103 puts the mark of 100 at bit 3 and leaves bits 1 and 2 clear, so 102 and
  // 101 can still arrive late and be accepted once.
  if (seq > highest_) {
    shift_left(seq - highest_);
    set(0);
    highest_ = seq;
    return kAcceptedNewHighest;
  }
  const std::uint64_t d = highest_ - seq;
  // The width test must come first: it keeps the bit index within the eight words.
  if (d >= kWidth || test(d)) return kRefused;
  set(d);
  return kAcceptedBelow;
}

// ---- Cipher -------------------------------------------------------------------------

namespace {

// Fills the 12 bytes as 1 + 3 + 8. The session id must already be in the header, since its first
// three bytes are read from there.
std::array<std::uint8_t, 12> nonce_of(std::uint8_t direction, const std::uint8_t* header,
                                      std::uint64_t seq) {
  std::array<std::uint8_t, 12> n{};
  n[0] = direction;
  std::memcpy(&n[1], header + 4, 3);
  le::put64(&n[4], seq);
  return n;
}

}  // namespace

// Holds one AEAD context for the length of a seal or open: either a pooled one, whose slot is
// given back on destruction, or a fresh one it owns. With neither, get() returns null and the
// caller must fail. Not copyable, since a second copy would free the slot twice.
class TrpUdpCipher::Lease {
 public:
  Lease(TrpUdpCipher* owner, std::size_t slot, ChaCha20Poly1305* aead,
        std::unique_ptr<ChaCha20Poly1305> fresh)
      : owner_(owner), slot_(slot), aead_(aead), fresh_(std::move(fresh)) {}
  ~Lease() {
    // A fresh or failed lease carries slot 0 only as a filler; clearing that flag would free a
    // context another thread may be using.
    if (fresh_ == nullptr && aead_ != nullptr) owner_->busy_[slot_].store(false, std::memory_order_release);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ChaCha20Poly1305* get() const { return fresh_ ? fresh_.get() : aead_; }

 private:
  TrpUdpCipher* owner_;
  std::size_t slot_;
  ChaCha20Poly1305* aead_;
  std::unique_ptr<ChaCha20Poly1305> fresh_;
};

TrpUdpCipher::TrpUdpCipher(std::uint64_t session_id, std::uint64_t next_sequence,
                           std::array<std::unique_ptr<ChaCha20Poly1305>, kSlots> aead)
    : session_id_(session_id), next_seq_(next_sequence), aead_(std::move(aead)) {}

TrpUdpCipher::~TrpUdpCipher() { secure_zero(key_); }

Result<std::shared_ptr<TrpUdpCipher>> TrpUdpCipher::create(std::span<const std::uint8_t, kKeySize> key) {
  return create_at(key, 1);
}

Result<std::shared_ptr<TrpUdpCipher>> TrpUdpCipher::create_at(
    std::span<const std::uint8_t, kKeySize> key, std::uint64_t next_sequence) {
  std::array<std::unique_ptr<ChaCha20Poly1305>, kSlots> aead;
  // Every slot gets the same key, so it makes no difference to the result which one a caller is
  // given.
  for (auto& slot : aead) {
    auto made = ChaCha20Poly1305::create(key);
    if (!made) return fail("failed to init ChaCha20-Poly1305 UDP key");
    slot = std::make_unique<ChaCha20Poly1305>(std::move(*made));
  }
  std::shared_ptr<TrpUdpCipher> c(
      new TrpUdpCipher(session_id_of_key(key), next_sequence, std::move(aead)));
  std::copy(key.begin(), key.end(), c->key_.begin());
  return c;
}

TrpUdpCipher::Lease TrpUdpCipher::lease_aead() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    // The exchange returns the old flag, so false means this caller has just taken the slot.
    // Acquire pairs with the release in the lease's destructor, so the previous user's work on the
    // context is complete and visible.
    if (!busy_[i].exchange(true, std::memory_order_acquire)) return Lease(this, i, aead_[i].get(), nullptr);
  }
  auto fresh = ChaCha20Poly1305::create(key_);
  if (!fresh) return Lease(this, 0, nullptr, nullptr);
  return Lease(this, 0, nullptr, std::make_unique<ChaCha20Poly1305>(std::move(*fresh)));
}

Result<std::vector<std::uint8_t>> TrpUdpCipher::seal_datagram(std::uint8_t kind,
                                                              std::uint8_t direction,
                                                              std::span<const std::uint8_t> payload) {
  std::uint64_t seq = next_seq_.load(std::memory_order_relaxed);
  // A failed exchange reloads seq, so the end-of-counter test runs again on each attempt. A plain
  // increment would wrap to zero and reuse nonces; here the counter stays at its maximum and every
  // later seal fails too. Relaxed order is enough, as only the uniqueness of the number matters.
  do {
    if (seq == std::numeric_limits<std::uint64_t>::max()) {
      return fail("UDP AEAD sequence counter exhausted");
    }
  } while (!next_seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed));

  std::vector<std::uint8_t> out(payload.size() + kSealOverhead);
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kind;
  out[3] = direction;
  le::put64(&out[4], session_id_);
  le::put64(&out[12], seq);
  // The header is complete from here on: it feeds the nonce and is authenticated as associated
  // data, so a later change to it would make opening fail.
  const auto nonce = nonce_of(direction, out.data(), seq);
  const std::span<std::uint8_t> body(out.data() + kHeaderSize, payload.size());
  const std::span<std::uint8_t> tag(out.data() + kHeaderSize + payload.size(), kTagSize);
  Lease lease = lease_aead();
  if (lease.get() == nullptr) return fail("UDP AEAD seal error");
  if (!lease.get()->seal_to(nonce, std::span<const std::uint8_t>(out.data(), kHeaderSize), payload,
                            body, tag)) {
    return fail("UDP AEAD seal error");
  }
  return out;
}

std::optional<OpenedDatagram> TrpUdpCipher::open_datagram_in_place_detailed(
    std::uint8_t expected_direction, std::span<std::uint8_t> d) {
  // The length test guards every fixed offset read below and keeps the subtraction for the payload
  // size from going under zero; exactly 36 bytes gives an empty payload.
  if (d.size() < kSealOverhead || !has_magic(d)) return std::nullopt;
  if (d[3] != expected_direction) return std::nullopt;
  if (le::u64(&d[4]) != session_id_) return std::nullopt;
  const std::uint8_t k = d[2];
  const std::uint64_t seq = le::u64(&d[12]);
  const auto nonce = nonce_of(expected_direction, d.data(), seq);
  const std::size_t n = d.size() - kSealOverhead;
  const std::span<std::uint8_t> body(d.data() + kHeaderSize, n);
  const std::span<const std::uint8_t> tag(d.data() + kHeaderSize + n, kTagSize);
  {
    // The inner scope gives the context back before the replay lock is taken.
    Lease lease = lease_aead();
    if (lease.get() == nullptr) return std::nullopt;
    if (!lease.get()->open_in_place(nonce, std::span<const std::uint8_t>(d.data(), kHeaderSize),
                                    body, tag)) {
      return std::nullopt;
    }
  }
  // Runs after authentication so that a forged sequence number cannot move the window and shut out
  // genuine datagrams. A duplicate is therefore refused only once its body has been decrypted in
  // the caller's buffer.
  std::uint8_t replay = ReplayWindow::kRefused;
  {
    std::lock_guard lock(replay_lock_);
    replay = replay_.check_and_accept_detailed(seq);
  }
  if (replay == ReplayWindow::kRefused) return std::nullopt;
  return OpenedDatagram{body, seq, k, replay};
}

std::optional<TrpUdpCipher::KindAndPayload> TrpUdpCipher::open_datagram_in_place(
    std::uint8_t expected_direction, std::span<std::uint8_t> datagram) {
  auto o = open_datagram_in_place_detailed(expected_direction, datagram);
  if (!o) return std::nullopt;
  return KindAndPayload{o->kind, o->plaintext};
}

std::optional<TrpUdpCipher::KindAndBytes> TrpUdpCipher::open_datagram(
    std::uint8_t expected_direction, std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
  auto o = open_datagram_in_place(expected_direction, copy);
  if (!o) return std::nullopt;
  // The opened span points into the local copy, so the bytes are copied out before it goes away.
  return KindAndBytes{o->kind, std::vector<std::uint8_t>(o->plaintext.begin(), o->plaintext.end())};
}

// ---- Keys ---------------------------------------------------------------------------

Result<GeneratedUdpKey> generate_udp_session_key() {
  TRY(auto key, random_array<kKeySize>());
  GeneratedUdpKey g;
  g.key = key;
  g.session_id = session_id_of_key(g.key);
  g.key_hex = hex_encode(g.key);
  // Wipes the local copy; the returned struct still holds the key, both raw and as hex.
  secure_zero(key);
  return g;
}

std::optional<ParsedUdpKey> parse_udp_session_key(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != kKeySize) {
    // Text that is valid hex but of the wrong length may still be key material, so it is wiped as
    // well.
    if (bytes) secure_zero(*bytes);
    return std::nullopt;
  }
  ParsedUdpKey p;
  std::copy(bytes->begin(), bytes->end(), p.key.begin());
  secure_zero(*bytes);
  p.session_id = session_id_of_key(p.key);
  return p;
}

// Needs no key, so the id is unauthenticated until a cipher has opened the datagram.
std::optional<std::uint64_t> peek_datagram_session_id(std::span<const std::uint8_t> d) noexcept {
  if (d.size() < kSealOverhead || !has_magic(d)) return std::nullopt;
  return le::u64(&d[4]);
}

// ---- Controller operations ------------------------------------------------------------

Result<std::vector<std::uint8_t>> seal_client_probe(TrpUdpCipher& cipher, std::uint64_t elapsed_ms) {
  std::uint8_t p[8];
  le::put64(p, elapsed_ms);
  return cipher.seal_datagram(kind::probe, kDirToHost, p);
}

Result<std::vector<std::uint8_t>> seal_client_probe_with_rx_state(TrpUdpCipher& cipher,
                                                                  std::uint64_t elapsed_ms,
                                                                  std::uint8_t rx_state) {
  std::uint8_t p[9];
  le::put64(p, elapsed_ms);
  // The state byte follows the time, so the first eight bytes match the plain probe and
  // rtt_from_probe_echo reads either layout.
  p[8] = rx_state;
  return cipher.seal_datagram(kind::probe, kDirToHost, p);
}

Result<std::vector<std::uint8_t>> seal_client_input_or_ack(TrpUdpCipher& cipher,
                                                           std::span<const std::uint8_t> packet) {
  return cipher.seal_datagram(kind::input_or_ack, kDirToHost, packet);
}

// Expects the host-to-controller direction, so a controller's own datagram sent back to it is
// refused.
std::optional<TrpUdpCipher::KindAndBytes> open_host_datagram(TrpUdpCipher& cipher,
                                                             std::span<const std::uint8_t> datagram) {
  return cipher.open_datagram(kDirToController, datagram);
}

std::optional<TrpUdpCipher::KindAndPayload> open_host_datagram_in_place(
    TrpUdpCipher& cipher, std::span<std::uint8_t> datagram) {
  return cipher.open_datagram_in_place(kDirToController, datagram);
}

std::optional<std::uint32_t> rtt_from_probe_echo(std::span<const std::uint8_t> payload,
                                                 std::uint64_t now_ms) noexcept {
  if (payload.size() < 8) return std::nullopt;
  const std::uint64_t sent = le::u64(payload.data());
  if (now_ms < sent) return std::nullopt;
  const std::uint64_t d = now_ms - sent;
  if (d == 0) return 1;
  // Capped before narrowing, so a huge difference cannot be cut down to a small one: sent at 1000,
  // an echo at 1042 gives 42 and one at 9000 gives 5000.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(d, 5000));
}

}  // namespace tavo::remote::udp
