#include "remote/client/auth_notice.hpp"

#include "proto/json/read_record.hpp"
#include "proto/json/writer.hpp"

namespace tavo::remote::client {

std::string write_auth_pending_notice(const AuthPendingNotice& notice) {
  std::string out;
  proto::json::write_record_text(out, notice);
  return out;
}

Result<AuthPendingNotice> read_auth_pending_notice(std::string_view text) {
  return proto::json::read_json<AuthPendingNotice>(text);
}

}  // namespace tavo::remote::client
