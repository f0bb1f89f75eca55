#pragma once
// How MCP clients find the loopback gateway: its port in ".mcp_port" and its bearer token
// in ".mcp_token" of the data directory (both the owner's alone), and the gateway's proof
// to a health check that it holds the token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote/mcp_core/engine.hpp"

namespace tavo::app::mcp {

/// The port MCP clients assume when no gateway port is known.
inline constexpr std::uint16_t kDefaultMcpGatewayPort = 17581;
using remote::mcp_core::kMcpProtocolVersion;
inline constexpr const char* kMcpTokenFile = ".mcp_token";
inline constexpr const char* kMcpPortFile = ".mcp_port";

/// The gateway's bearer token: the content of ".mcp_token" in `data_dir`, trimmed, when it
/// is at least 32 hexadecimal digits (either case). Otherwise 64 new lower-case hex digits
/// are stored there (0600, never seen half written) under the data directory's migrate
/// lock, and created only where no file is, so that two processes never replace each
/// other's token even when the lock could not be taken: the one stored is answered. A
/// valid token is never replaced. A failed write still answers the new token.
std::string resolve_or_create_mcp_token(const std::filesystem::path& data_dir);

/// The valid token of ".mcp_token" (as resolve_or_create_mcp_token takes it), never making
/// one: a client of a gateway has no use for a token no gateway holds.
std::optional<std::string> read_mcp_token(const std::filesystem::path& data_dir);

/// Whether `presented` equals `expected`, in a time that depends on neither content nor
/// length (their SHA-256 digests are compared). An empty presented token is never equal.
bool verify_mcp_token_constant_time(std::string_view presented, std::string_view expected);

/// Writes the bound port to ".mcp_port" (decimal digits, 0600, atomic); failures dropped.
void write_mcp_port_file(const std::filesystem::path& data_dir, std::uint16_t port);

/// The header a health check sends with a fresh nonce (32 hex digits), and the header the
/// gateway answers with: hex HMAC-SHA-256 under the token of
/// "tavo-mcp-health-v1:" + nonce + ":" + the port the gateway is bound to.
inline constexpr std::string_view kHealthNonceHeader = "Tavo-Health-Nonce";
inline constexpr std::string_view kHealthProofHeader = "Tavo-Health-Proof";
std::string mcp_health_proof(std::string_view token, std::string_view nonce, std::uint16_t port);

}  // namespace tavo::app::mcp
