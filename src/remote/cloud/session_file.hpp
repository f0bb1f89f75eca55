#pragma once
// The cloud session kept for the next start: "cloud_session.json" in the data directory,
// one compact JSON object {"cloud_base_url","access_token","refresh_token","lease"} in
// that order. The two tokens are sealed at rest ("enc:v1:" under the data directory's
// master key) inside the same JSON strings; a file from before sealing, with plain
// tokens, still reads. The file is replaced atomically and created owner-only (0600).
// A file that does not read is kept aside as "cloud_session.json.damaged-<epoch ms>" (with a
// diagnostic line) and counts as no session.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/fields.hpp"
#include "proto/records/device_mesh_lease.hpp"

namespace tavo::remote::cloud {

inline constexpr std::string_view kCloudSessionFile = "cloud_session.json";
/// A session file larger than this is damaged.
inline constexpr std::size_t kMaxCloudSessionBytes = 256 * 1024;

/// What a sign-in leaves for the next start.
struct PersistedCloudSession {
  std::string cloud_base_url;
  std::string access_token;
  std::string refresh_token;  // empty: none
  proto::records::DeviceMeshLease lease;

  friend bool operator==(const PersistedCloudSession&, const PersistedCloudSession&) = default;
};

/// The session of the file's text, tokens as stored (sealed or plain). Errors: the JSON
/// reader's text ("missing field `cloud_base_url`", "duplicate field `lease`", ...).
Result<PersistedCloudSession> parse_cloud_session_text(std::string_view text);

/// The stored session of `data_dir` with its tokens opened; none when there is no file.
/// A file that cannot be read, parsed or opened is kept aside and gives none.
std::optional<PersistedCloudSession> read_cloud_session_file(const std::filesystem::path& data_dir,
                                                             std::uint64_t now_ms);

/// Seals the tokens and replaces the file (creating `data_dir` owner-only when missing).
/// Errors: the master key's or the sealing's text, the write's system text.
Result<void> write_cloud_session_file(const std::filesystem::path& data_dir, const PersistedCloudSession& session);

/// Deletes the file; a missing file or a failure is ignored.
void remove_cloud_session_file(const std::filesystem::path& data_dir);

}  // namespace tavo::remote::cloud

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::cloud::PersistedCloudSession> = FieldTable{
    required("cloud_base_url", &remote::cloud::PersistedCloudSession::cloud_base_url),
    required("access_token", &remote::cloud::PersistedCloudSession::access_token).masked_in_text_form(),
    defaulted("refresh_token", &remote::cloud::PersistedCloudSession::refresh_token).masked_in_text_form(),
    required("lease", &remote::cloud::PersistedCloudSession::lease),
};
template <>
inline constexpr std::string_view record_name<remote::cloud::PersistedCloudSession> = "PersistedCloudSession";
TAVO_DECLARE_RECORD_READER(remote::cloud::PersistedCloudSession);

}  // namespace tavo::json
