#include "remote/net/relay_meter.hpp"

#include <mutex>

#include "proto/cloud/relay_substream.hpp"
#include "base/utf8.hpp"

namespace tavo::remote::net {
namespace {

std::string meter_key(std::string_view base, std::string_view role) {
  std::string key(trim_white_space(base));
  key += ':';
  key += role;
  return key;
}

}  // namespace

std::shared_ptr<RelayByteMeter> RelayMeterRegistry::get_or_create(std::string_view base,
                                                                  std::string_view role) {
  const std::string key = meter_key(base, role);
  {
    std::shared_lock lock(lock_);
    if (auto it = meters_.find(key); it != meters_.end()) return it->second;
  }
  auto fresh = std::make_shared<RelayByteMeter>();
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(lock_);
  if (meters_.size() >= kPruneAt) {
    std::erase_if(meters_, [&](const auto& kv) {
      return kv.second->active_streams.load() == 0 && now - kv.second->created_at >= kIdleAge;
    });
  }
  // A concurrent caller may have registered one meanwhile: everyone gets that one.
  return meters_.try_emplace(key, std::move(fresh)).first->second;
}

std::shared_ptr<RelayByteMeter> RelayMeterRegistry::lookup(std::string_view base,
                                                           std::string_view role) const {
  const std::string key = meter_key(base, role);
  std::shared_lock lock(lock_);
  const auto it = meters_.find(key);
  return it == meters_.end() ? nullptr : it->second;
}

void RelayMeterRegistry::remove(std::string_view base, std::string_view role) {
  const std::string key = meter_key(base, role);
  std::unique_lock lock(lock_);
  meters_.erase(key);
}

std::size_t RelayMeterRegistry::size() const {
  std::shared_lock lock(lock_);
  return meters_.size();
}

std::optional<RelaySessionRole> extract_relay_base_session_and_role(std::string_view url) {
  constexpr std::string_view kMarker = "/v1/relay/";
  const std::size_t at = url.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(at + kMarker.size());
  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  std::optional<std::string> role;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && ascii_iequals(pair.substr(0, eq), "role")) {
      const std::string_view value = pair.substr(eq + 1);
      if (ascii_iequals(value, "controller")) role = "controller";
      if (ascii_iequals(value, "host")) role = "host";
    }
    pos = amp + 1;
  }
  if (!role) return std::nullopt;
  return RelaySessionRole{std::string(proto::cloud::split_relay_substream_sid(path).base), *role};
}

}  // namespace tavo::remote::net
