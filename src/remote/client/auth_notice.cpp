#include "remote/client/auth_notice.hpp"

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::remote::client {

std::string write_auth_pending_notice(const AuthPendingNotice& notice) {
  std::string out;
  tavo::json::write_record_text(out, notice);
  return out;
}

Result<AuthPendingNotice> read_auth_pending_notice(std::string_view text) {
  return tavo::json::read_json<AuthPendingNotice>(text);
}

}  // namespace tavo::remote::client
