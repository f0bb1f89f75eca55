#include "remote/cloud/authority_key.hpp"

#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/atomic_file.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

struct AuthoritySlot {
  std::mutex lock;
  std::string cloud_base;           // the cloud in use
  std::optional<std::string> key;   // its configured key
  std::filesystem::path dir;        // where the key in force is recorded
  // Orders the file writes: each one writes the state in force when it runs, so the last
  // write always records the last state.
  std::mutex file_lock;
};

AuthoritySlot& slot() {
  static AuthoritySlot s;
  return s;
}

std::optional<std::string> normal_key(std::string_view key) {
  const std::string_view t = trim_white_space(key);
  if (t.size() != 64) return std::nullopt;
  for (const char c : t) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return net::ascii_lower(t);
}

void record_key_in_force() {
  auto& s = slot();
  std::lock_guard file_guard(s.file_lock);
  std::filesystem::path dir;
  std::optional<std::string> key;
  {
    std::lock_guard guard(s.lock);
    dir = s.dir;
    key = s.key;
  }
  if (dir.empty()) return;
  if (!key) {
    std::error_code ignored;
    std::filesystem::remove(dir / kCloudAuthorityKeyFile, ignored);
    return;
  }
  (void)write_cloud_authority_key_file(dir, *key);  // the key stays in force in memory
}

}  // namespace

std::optional<std::string> trusted_cloud_authority_pubkey() {
  auto& s = slot();
  std::lock_guard guard(s.lock);
  return s.key;
}

std::optional<std::string> use_cloud_authority_of(std::string_view base_url) {
  std::optional<std::string> key;
  if (auto configured = configured_authority_key_for(base_url)) key = normal_key(*configured);
  bool changed = false;
  {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    changed = s.key != key;
    s.cloud_base = std::string(trim_white_space(base_url));
    s.key = key;
  }
  if (changed) record_key_in_force();
  return key;
}

Result<void> set_trusted_cloud_authority_pubkey(std::optional<std::string_view> key) {
  if (!key) return fail("invalid cloud authority key");
  const auto normal = normal_key(*key);
  if (!normal) return fail("invalid cloud authority key");
  std::string base;
  {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    base = s.cloud_base;
  }
  TRY_VOID(check_cloud_sent_authority_key(base, *normal));
  // The configured key itself: it is in force already unless the configuration of the
  // cloud in use changed since it was put in use.
  use_cloud_authority_of(base);
  return {};
}

void set_cloud_authority_key_dir(const std::filesystem::path& data_dir) {
  bool changed = false;
  {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    changed = s.dir != data_dir;
    s.dir = data_dir;
  }
  if (changed) record_key_in_force();
}

std::filesystem::path cloud_authority_key_dir() {
  auto& s = slot();
  std::lock_guard guard(s.lock);
  return s.dir;
}

Result<void> write_cloud_authority_key_file(const std::filesystem::path& dir, std::string_view key) {
  return write_atomic_private_text(dir / kCloudAuthorityKeyFile, key);
}

boost::asio::awaitable<Result<std::string>> fetch_authority_pubkey(HttpClientHandle http, std::string base_url) {
  HttpRequest request = get_request(base_url + "/v1/mesh/authority-pubkey");
  const std::string url = request.url;
  HttpResult reply = co_await http->send(std::move(request));
  if (!reply) co_return fail("fetch authority pubkey failed: " + reply.error().message);
  if (!reply->is_success()) co_return fail("authority pubkey status " + status_with_reason(reply->status));
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(reply->body, ec);
  if (ec) co_return fail(decode_error_text(url));
  if (const auto* obj = doc.if_object()) {
    if (const auto* v = obj->if_contains("authority_pubkey_hex"); v != nullptr && v->is_string())
      co_return std::string(v->as_string());
  }
  co_return fail("missing authority_pubkey_hex");
}

boost::asio::awaitable<Result<void>> verify_cloud_authority_key(CloudHttpClients* clients, std::string base_url) {
  TRY_CO(const auto client, CloudClient::create(clients, base_url));  // an empty base asks no one
  TRY_CO(auto http, clients->general());
  TRY_CO(auto sent, co_await fetch_authority_pubkey(std::move(http), client.base_url()));
  co_return check_cloud_sent_authority_key(base_url, sent);
}

}  // namespace tavo::remote::cloud
