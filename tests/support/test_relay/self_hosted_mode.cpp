#include "support/test_relay/self_hosted_mode.hpp"

#include <openssl/crypto.h>

#include "json/writer.hpp"

namespace tavo::test::self_hosted_mode {
namespace {

std::string answer(unsigned status, std::string_view phrase, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool join_token_is_access_key(const TestRelayOptions& options, std::string_view token) {
  return options.self_hosted_key && !options.self_hosted_key->empty() && equal_secret(token, *options.self_hosted_key);
}

std::optional<std::string> answer_route(const TestRelayOptions& options, std::string_view method,
                                        std::string_view path, std::string_view relay_key_header,
                                        std::uint64_t connection, RelayRecord& rec) {
  if (!options.self_hosted_key || path != "/v1/rendezvous/whoami") return std::nullopt;
  WhoamiRequest request{connection, 200};
  std::string out;
  if (method != "GET") {
    request.status = 405;
    out = answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "GET only");
  } else if (!join_token_is_access_key(options, relay_key_header)) {
    request.status = 401;
    out = answer(401, "Unauthorized", "text/plain; charset=utf-8", "relay key required");
  } else {
    std::string body;
    if (options.whoami_body) {
      body = *options.whoami_body;
    } else {
      body = "{\"node_pubkey_hex\":";
      json::append_json_string(body, options.node_pubkey_hex);
      body += "}";
    }
    out = answer(200, "OK", "application/json", body);
  }
  rec.whoami.push_back(request);
  return out;
}

}  // namespace tavo::test::self_hosted_mode
