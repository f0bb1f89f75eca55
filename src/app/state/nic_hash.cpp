#include "app/state/nic_hash.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "remote/net/local_ifaces.hpp"

namespace tavo::app {
namespace {

// SipHash with one compression and three finalization rounds, fed as a stream.
class SipHash13 {
 public:
  void write(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      tail_ |= std::uint64_t{b} << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{length_ & 0xFF} << 56));
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The initial words with both key halves zero.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t local_nic_hash_of(std::vector<std::string> addresses) {
  std::sort(addresses.begin(), addresses.end());
  SipHash13 h;
  std::array<std::uint8_t, 8> count{};
  for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<std::uint8_t>(addresses.size() >> (8 * i));
  h.write(count);
  static constexpr std::uint8_t kEnd = 0xFF;
  for (const auto& a : addresses) {
    h.write({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()});
    h.write({&kEnd, 1});
  }
  const std::uint64_t out = h.finish();
  return out == 0 ? 1 : out;
}

void NicHashCache::store(std::uint64_t hash, Clock::time_point at) {
  std::lock_guard guard(lock_);
  hash_ = hash;
  at_ = at;
}

std::optional<std::uint64_t> NicHashCache::fresh_at(Clock::time_point now) const {
  std::lock_guard guard(lock_);
  if (hash_ == 0 || now - at_ >= kFreshFor) return std::nullopt;
  return hash_;
}

std::uint64_t NicHashCache::refresh() {
  const std::uint64_t hash = compute_local_nic_hash_uncached();
  store(hash, Clock::now());
  return hash;
}

std::uint64_t NicHashCache::recent() {
  if (auto hash = fresh_at(Clock::now())) return *hash;
  return refresh();
}

std::uint64_t compute_local_nic_hash_uncached() {
  std::vector<std::string> texts;
  for (const auto& a : remote::net::detect_local_lan_ips()) texts.push_back(a.to_string());
  return local_nic_hash_of(std::move(texts));
}

}  // namespace tavo::app
