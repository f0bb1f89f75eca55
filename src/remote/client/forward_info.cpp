#include "remote/client/forward_info.hpp"

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::remote::client {

std::string write_forward_info(const LocalPortForwardInfo& info) {
  std::string out;
  tavo::json::write_record_text(out, info);
  return out;
}

Result<LocalPortForwardInfo> read_forward_info(std::string_view text) {
  return tavo::json::read_json<LocalPortForwardInfo>(text);
}

}  // namespace tavo::remote::client
