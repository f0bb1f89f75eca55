#include "remote/frame_ws/ticket_store.hpp"

#include <algorithm>
#include <array>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::frame_ws {
namespace {

// URL-safe base64 without padding: 24 bytes give exactly 32 characters.
std::string base64url(const std::array<std::uint8_t, 24>& bytes) {
  std::string out = ws::base64_encode(bytes);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

FrameWsTicketStore::FrameWsTicketStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void FrameWsTicketStore::drop_expired(Clock::time_point now) {
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiry <= now; });
}

std::string FrameWsTicketStore::issue(std::string_view host_id) {
  std::array<std::uint8_t, 24> bytes{};
  const bool random = random_bytes(bytes).has_value();
  std::string ticket = base64url(bytes);
  if (!random) return ticket;
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  drop_expired(now);
  if (tickets_.size() >= kCapacity) {
    auto oldest = std::min_element(tickets_.begin(), tickets_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
    tickets_.erase(oldest);
  }
  tickets_[ticket] = Entry{std::string(host_id), now + kLifetime};
  return ticket;
}

std::optional<std::string> FrameWsTicketStore::consume(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != kTicketLength) return std::nullopt;
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  drop_expired(now);
  auto it = tickets_.find(std::string(text));
  if (it == tickets_.end()) return std::nullopt;
  std::string host = std::move(it->second.host_id);
  tickets_.erase(it);
  return host;
}

}  // namespace tavo::remote::frame_ws
