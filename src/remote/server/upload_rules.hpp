#pragma once
// The naming rules of host uploads and the bound on the staging cache: which ids are
// accepted (also for download transfers and loopback tunnels), what kind an upload is,
// the extension its staging files get, the declared hash in its normal form, and the
// trimming of verified generic files kept for instant re-uploads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::remote::server {

/// 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_safe_upload_id(std::string_view id);

/// "file" (trimmed, ASCII case ignored) is a generic file; everything else, also an absent
/// or empty kind, an Android package.
bool is_generic_file_transfer(const std::optional<std::string>& transfer_kind);
std::string normalize_transfer_kind(const std::optional<std::string>& transfer_kind);

/// The staging extension: for packages "apks" (name ends with ".apks", any case) or "apk";
/// for generic files the letters and digits of the name's extension, at most 12, "bin"
/// when none are left.
std::string staging_extension(std::string_view file_name, bool generic_file);

/// The 64 lower-case hexadecimal digits of a declared hash (other characters dropped), or
/// none when there are not exactly 64.
std::optional<std::string> normalize_sha256(std::string_view declared);

inline constexpr std::uint64_t kGenericStagingCacheBytes = 536'870'912;  // 512 MiB
inline constexpr std::size_t kGenericStagingCacheFiles = 4;

/// Keeps at most 4 verified generic files of at most 512 MiB in all in `staging_dir`,
/// `keep` first, then the newest; deletes `keep` itself when it alone is larger than the
/// bound, and every generic file whose mode is not 0600. Packages ("apk", "apks", "pkg")
/// and part files are never touched. Failures are ignored.
void prune_generic_file_staging_cache(const std::filesystem::path& staging_dir,
                                      const std::filesystem::path& keep);

}  // namespace tavo::remote::server
