#pragma once
// The cloud trust configuration of this run, read once before anything else starts: the
// file named by "--cloud-config FILE", else by TAVO_CLOUD_CONFIG. Without either this run
// knows no cloud (every cloud call answers CLOUD_NOT_CONFIGURED, nothing is sent).

#include <optional>
#include <string>

#include "base/result.hpp"

namespace tavo::app::startup {

/// Reads the file named by `flag_value` (an empty one is an error) or else `env_value`
/// (empty or null: none), and puts it in force: the cloud trust settings, and its offline
/// root as the key endpoint directives are verified with. Errors: the reader's text
/// ("CLOUD_CONFIG_INVALID: ..."); nothing is put in force then.
Result<void> apply_cloud_trust_configuration(const std::optional<std::string>& flag_value, const char* env_value);

}  // namespace tavo::app::startup
