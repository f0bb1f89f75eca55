#pragma once
// The test relay's self-hosted mode: its HTTP route and its join rule (see test_relay.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "support/test_relay/test_relay.hpp"

namespace tavo::test::self_hosted_mode {

/// A whole HTTP answer for a self-hosted route, or nothing when `path` is not one (or the
/// mode is off). Records the request in `rec`.
std::optional<std::string> answer_route(const TestRelayOptions& options, std::string_view method,
                                        std::string_view path, std::string_view relay_key_header,
                                        std::uint64_t connection, RelayRecord& rec);

/// Whether a join's token is the relay's access key (the mode is on and they are equal).
bool join_token_is_access_key(const TestRelayOptions& options, std::string_view token);

}  // namespace tavo::test::self_hosted_mode
