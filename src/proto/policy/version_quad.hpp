#pragma once
// Four-part version numbers (major.minor.patch.build) as release texts write them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::proto::policy {

using VersionQuad = std::array<std::uint32_t, 4>;

/// Reads "v1.2.3.4": white space trimmed, every leading "v"/"V" dropped, the text cut at
/// the first "-" or "+", trimmed again, split at "."; major and minor required, patch and
/// build default to 0; each part a non-empty decimal that fits 32 bits. A fifth part, an
/// empty part or any other character: nothing.
std::optional<VersionQuad> parse_version_quad(std::string_view text);

}  // namespace tavo::proto::policy
