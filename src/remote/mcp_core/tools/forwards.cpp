#include "remote/mcp_core/tools/forwards.hpp"

#include "json/writer.hpp"
#include "remote/mcp_core/error.hpp"

namespace tavo::remote::mcp_core::tools {

boost::json::value forward_value(const client::LocalPortForwardInfo& info, std::string_view host_platform) {
  boost::json::value v = json::write_record(info);
  if (info.last_error) {
    v.as_object()["last_error"] = host_request_error(host_platform, *info.last_error, false).to_json();
  }
  return v;
}

}  // namespace tavo::remote::mcp_core::tools
