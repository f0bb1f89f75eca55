#include "remote/cloud/session_file.hpp"

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/vault/master_key.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(remote::cloud::PersistedCloudSession)
}  // namespace tavo::json

namespace tavo::remote::cloud {
namespace {

// A stored token: sealed ones are opened, plain ones (files written before sealing) are
// taken as they are and sealed by the next save.
Result<std::string> open_token(const std::filesystem::path& data_dir, const std::string& stored) {
  if (!e2ee::is_sealed_secret_at_rest(stored)) return stored;
  TRY(const auto key, vault::load_or_create_master_key(data_dir));
  return e2ee::open_secret_at_rest(key, stored);
}

}  // namespace

Result<PersistedCloudSession> parse_cloud_session_text(std::string_view text) {
  return json::read_json<PersistedCloudSession>(text);
}

std::optional<PersistedCloudSession> read_cloud_session_file(const std::filesystem::path& data_dir,
                                                             std::uint64_t now_ms) {
  const auto path = data_dir / kCloudSessionFile;
  auto text = read_file_if_exists(path, kMaxCloudSessionBytes);
  const auto damaged = [&](std::string_view why) -> std::optional<PersistedCloudSession> {
    (void)keep_damaged_file_aside(path, static_cast<std::int64_t>(now_ms),
                                  std::string("cloud session file does not read: ") + std::string(why));
    return std::nullopt;
  };
  if (!text) {
    // Too large, or present but unreadable: a file too large is damaged; one we may not
    // read is left where it is.
    if (text.error().starts_with("TOO_LARGE")) return damaged(text.error());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  if (!is_valid_utf8(**text)) return damaged("not UTF-8");
  auto session = parse_cloud_session_text(**text);
  if (!session) return damaged(session.error());
  auto access = open_token(data_dir, session->access_token);
  if (!access) return damaged("access_token: " + access.error());
  auto refresh = open_token(data_dir, session->refresh_token);
  if (!refresh) return damaged("refresh_token: " + refresh.error());
  session->access_token = std::move(*access);
  session->refresh_token = std::move(*refresh);
  return std::move(*session);
}

Result<void> write_cloud_session_file(const std::filesystem::path& data_dir, const PersistedCloudSession& session) {
  TRY_VOID(create_private_directories(data_dir));
  PersistedCloudSession sealed = session;
  if (!session.access_token.empty() || !session.refresh_token.empty()) {
    TRY(const auto key, vault::load_or_create_master_key(data_dir));
    if (!session.access_token.empty()) {
      TRY(sealed.access_token, e2ee::seal_secret_at_rest(key, session.access_token));
    }
    if (!session.refresh_token.empty()) {
      TRY(sealed.refresh_token, e2ee::seal_secret_at_rest(key, session.refresh_token));
    }
  }
  std::string text;
  json::write_record_text(text, sealed);
  return write_atomic_private_text(data_dir / kCloudSessionFile, text);
}

void remove_cloud_session_file(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  std::filesystem::remove(data_dir / kCloudSessionFile, ignored);
}

}  // namespace tavo::remote::cloud
