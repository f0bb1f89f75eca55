#include "app/agent_host/host_security_settings.hpp"

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/server/path_env.hpp"

namespace tavo::app {

Result<PersistedHostSecuritySettings> read_host_security_settings(std::string_view text) {
  return tavo::json::read_json<PersistedHostSecuritySettings>(text);
}

std::string write_host_security_settings(const PersistedHostSecuritySettings& settings) {
  return tavo::json::write_record_text_indented(settings);
}

PersistedHostSecuritySettings load_host_security_settings(const std::filesystem::path& file) {
  PersistedHostSecuritySettings s;
  // The file is a few hundred bytes; anything far larger is no settings file.
  auto text = read_file_if_exists(file, 64 * 1024);
  Result<PersistedHostSecuritySettings> read =
      text ? (*text ? read_host_security_settings(**text) : Result<PersistedHostSecuritySettings>(s))
           : std::unexpected(std::move(text.error()));
  if (read) {
    s = std::move(*read);
  } else {
    // Kept for the user to look at: the next change would otherwise write over it.
    (void)keep_damaged_file_aside(file, now_epoch_ms(), read.error());
  }
  s.filesystem_scope = remote::server::normalize_host_filesystem_scope(s.filesystem_scope);
  return s;
}

}  // namespace tavo::app
