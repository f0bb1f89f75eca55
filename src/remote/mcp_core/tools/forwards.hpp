#pragma once
// A port forward as the tunnel tools report it.

#include <string_view>

#include <boost/json/value.hpp>

#include "remote/client/port_forward.hpp"

namespace tavo::remote::mcp_core::tools {

/// The forward's record; the host's refusal of its latest connection as the error the
/// agent would have met calling the host itself.
boost::json::value forward_value(const client::LocalPortForwardInfo& info, std::string_view host_platform);

}  // namespace tavo::remote::mcp_core::tools
