#pragma once
// Plans for sharing local files with an Android instance: each file becomes one push into
// the device's shared folder under a sanitised name that is unique within the plan. The
// plan only names the pushes; nothing here copies a file or runs a process.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/fields.hpp"

namespace tavo::core {

inline constexpr std::string_view kShareDir = "/sdcard/Download/TavoShare";
inline constexpr std::size_t kMaxShareFiles = 32;
inline constexpr std::uint64_t kMaxShareBytes = 2'147'483'648;  // 2 GiB per plan

struct ShareFile {
  std::string local_path;   // as plan_share received it
  std::string remote_name;  // sanitised, unique within the plan
  std::uint64_t size_bytes = 0;

  /// kShareDir + "/" + remote_name.
  std::string remote_path() const;
  friend bool operator==(const ShareFile&, const ShareFile&) = default;
};

/// One push per path, in order; FileShare errors: no paths, more than 32, a path that
/// cannot be read or is no regular file (symbolic links followed) or has no usable name,
/// more than 2 GiB in all, a name that does not sanitise.
CoreResult<std::vector<ShareFile>> plan_share(const std::vector<std::filesystem::path>& paths);

/// The last path component, trimmed; letters and digits of any script, spaces, '-', '.'
/// and '_' kept, every other character one '_'; trimmed again and of dots; at most 96
/// characters.
CoreResult<std::string> sanitize_share_name(std::string_view name);

/// Stem and extension at the last '.' that is not the first character ("a.tar.gz": "a.tar"
/// and ".gz"; ".bashrc": itself and "").
std::pair<std::string, std::string> split_name(std::string_view name);

/// The two operands of one push, source then destination: an argument vector, never to be
/// joined into a shell line.
std::array<std::string, 2> push_args(const ShareFile& file);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::ShareFile> = FieldTable{
    required("local_path", &core::ShareFile::local_path),
    required("remote_name", &core::ShareFile::remote_name),
    required("size_bytes", &core::ShareFile::size_bytes),
};
template <>
inline constexpr std::string_view record_name<core::ShareFile> = "ShareFile";
TAVO_DECLARE_RECORD_READER(core::ShareFile);

}  // namespace tavo::json
