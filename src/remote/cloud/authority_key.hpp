#pragma once
// The cloud authority key in force: the key this process verifies the cloud's signed
// documents with (leases, relay certificates). It is always the key configured for the
// cloud of the signed-in account; a key that arrives over the network (the cloud's key
// route, a relay list) is only compared with it, and a different one is refused with a
// diagnostic line. The key in force is recorded in "cloud_authority_pubkey.txt" of the
// data directory (64 lower-case hex digits, no line end, 0600) for whoever looks; that
// file is never read back as a source of trust.
//
// The slot is process-wide; any thread may call these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "remote/cloud/cloud_http_clients.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kCloudAuthorityKeyFile = "cloud_authority_pubkey.txt";

/// The key in force (64 lower-case hex digits); none while no cloud with a configured key
/// is in use.
std::optional<std::string> trusted_cloud_authority_pubkey();

/// Puts the cloud at `base_url` in use (the signed-in account's cloud): its configured key
/// becomes the key in force, or none when it has none. Returns the key in force.
std::optional<std::string> use_cloud_authority_of(std::string_view base_url);

/// Offers `key` (white space around it and upper case accepted) as the authority key of
/// the cloud in use. Only its configured key is accepted; another one is refused with
/// "cloud authority key mismatch for <base>" (also a diagnostic line), and the key in force
/// stays. An absent or malformed key changes nothing: "invalid cloud authority key".
Result<void> set_trusted_cloud_authority_pubkey(std::optional<std::string_view> key);

/// Announces the data directory where the key in force is recorded; nothing is read there.
void set_cloud_authority_key_dir(const std::filesystem::path& data_dir);
/// The announced data directory; empty before the first announcement.
std::filesystem::path cloud_authority_key_dir();

/// Replaces `dir`/"cloud_authority_pubkey.txt" with `key` (the 64 digits, no line end),
/// atomically and created 0600. Error: the write's system text.
Result<void> write_cloud_authority_key_file(const std::filesystem::path& dir, std::string_view key);

/// GET `base_url` + "/v1/mesh/authority-pubkey" on `http` only, without a token (no retry
/// on another client; the client's own bound). The reply's "authority_pubkey_hex" as sent.
/// Errors: "fetch authority pubkey failed: {}", "authority pubkey status {status reason}",
/// "error decoding response body for url ({url})", "missing authority_pubkey_hex".
boost::asio::awaitable<Result<std::string>> fetch_authority_pubkey(HttpClientHandle http, std::string base_url);

/// Fetches the key the cloud at `base_url` states with the general client of `clients` and
/// compares it with the configured one (`check_cloud_sent_authority_key`). The key in force
/// never changes. Errors: kNoCloudHttpClients without `clients`, the fetch's texts, the
/// mismatch text.
boost::asio::awaitable<Result<void>> verify_cloud_authority_key(CloudHttpClients* clients, std::string base_url);

}  // namespace tavo::remote::cloud
