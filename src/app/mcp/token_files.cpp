#include "app/mcp/token_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/base/small_file.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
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

enum class Created { yes, exists, failed };

// Puts `text` at `path` only if nothing is there: written whole under a private name
// (0600), then linked to `path`, which fails when another process made it first. A reader
// never sees the file half written.
Created create_new_file(const fs::path& path, std::string_view text) {
  const fs::path temp = path.parent_path() / (path.filename().string() + "." + uuid_simple(random_uuid_v4()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Created::failed;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  Created result = Created::failed;
  if (written) {
    if (::link(temp.c_str(), path.c_str()) == 0) result = Created::yes;
    else if (errno == EEXIST) result = Created::exists;
  }
  ::unlink(temp.c_str());
  return result;
}

}  // namespace

std::optional<std::string> read_mcp_token(const fs::path& data_dir) { return stored_token(data_dir); }

std::string resolve_or_create_mcp_token(const fs::path& data_dir) {
  if (auto token = stored_token(data_dir)) return std::move(*token);
  return remote::vault::with_migrate_lock(data_dir, [&] {
    // Another process may have made it while this one waited for the lock.
    if (auto token = stored_token(data_dir)) return std::move(*token);
    std::string token = uuid_simple(random_uuid_v4()) + uuid_simple(random_uuid_v4());
    const fs::path path = data_dir / kMcpTokenFile;
    // The lock is best effort: a process that could not take it in time still never
    // replaces a token another one has just made.
    switch (create_new_file(path, token)) {
      case Created::yes: return token;
      case Created::exists:
        if (auto stored = stored_token(data_dir)) return std::move(*stored);
        break;  // damaged: replaced below
      case Created::failed: break;
    }
    if (auto saved = write_small_file(path, token); !saved) {
      // This run's gateway still takes it; an agent set up with it meets another after a restart.
      TAVO_LOG(log::Level::warn, "tavo::app::mcp", "the MCP token is kept for this run only",
               {log::field("error", saved.error())});
    }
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
  // Without it a standard-input bridge cannot find this run's gateway: said in the log.
  if (auto saved = write_small_file(data_dir / kMcpPortFile, std::to_string(port)); !saved) {
    TAVO_LOG(log::Level::warn, "tavo::app::mcp", "the MCP gateway's port file was not written",
             {log::field("error", saved.error())});
  }
}

std::string mcp_health_proof(std::string_view token, std::string_view nonce, std::uint16_t port) {
  std::string message = "tavo-mcp-health-v1:";
  message.append(nonce).append(":").append(std::to_string(port));
  return hex_encode(hmac_sha256(byte_view(token), byte_view(message)));
}

}  // namespace tavo::app::mcp
