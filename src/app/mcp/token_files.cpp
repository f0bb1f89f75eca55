#include "app/mcp/token_files.hpp"

#include <algorithm>
#include <optional>

#include "app/base/small_file.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "remote/vault/migrate_lock.hpp"

namespace tavo::app::mcp {
namespace {

namespace fs = std::filesystem;

// A token is 64 digits; anything much larger is not one of ours and is replaced.
constexpr std::size_t kMaxTokenFileBytes = 4096;
constexpr std::size_t kMinTokenDigits = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> stored_token(const fs::path& data_dir) {
  const auto text = read_small_file(data_dir / kMcpTokenFile, kMaxTokenFileBytes);
  if (!text) return std::nullopt;
  const std::string_view token = trim_white_space(*text);
  if (token.size() < kMinTokenDigits || !std::ranges::all_of(token, is_hex_digit)) return std::nullopt;
  return std::string(token);
}

}  // namespace

std::string resolve_or_create_mcp_token(const fs::path& data_dir) {
  if (auto token = stored_token(data_dir)) return std::move(*token);
  return remote::vault::with_migrate_lock(data_dir, [&] {
    // Another process may have made it while this one waited for the lock.
    if (auto token = stored_token(data_dir)) return std::move(*token);
    std::string token = uuid_simple(random_uuid_v4()) + uuid_simple(random_uuid_v4());
    write_small_file(data_dir / kMcpTokenFile, token);
    if (auto stored = stored_token(data_dir)) return std::move(*stored);
    return token;
  });
}

bool verify_mcp_token_constant_time(std::string_view presented, std::string_view expected) {
  const auto a = sha256(presented);
  const auto b = sha256(expected);
  return constant_time_equal(a, b) && !presented.empty();
}

void write_mcp_port_file(const fs::path& data_dir, std::uint16_t port) {
  write_small_file(data_dir / kMcpPortFile, std::to_string(port));
}

std::string mcp_health_proof(std::string_view token, std::string_view nonce, std::uint16_t port) {
  std::string message = "tavo-mcp-health-v1:";
  message.append(nonce).append(":").append(std::to_string(port));
  return hex_encode(hmac_sha256(byte_view(token), byte_view(message)));
}

}  // namespace tavo::app::mcp
