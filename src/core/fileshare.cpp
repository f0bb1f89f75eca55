#include "core/fileshare.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"
#include "core/chars.hpp"
#include "json/read_record.hpp"

namespace tavo::core {
namespace {

constexpr std::size_t kMaxNameChars = 96;

std::unexpected<TavoError> share_error(std::string message) {
  return fail(TavoError::with_text(ErrorKind::file_share, std::move(message)));
}

/// The last component of a path as a file name: none for a root or a path ending in "..".
std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();  // "dir/" names "dir"
  const auto name = std::filesystem::path(text).lexically_normal().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

bool is_unusable(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::string ShareFile::remote_path() const { return std::string(kShareDir) + "/" + remote_name; }

CoreResult<std::string> sanitize_share_name(std::string_view name) {
  const auto last = last_component(std::filesystem::path(name));
  std::string component = last && is_valid_utf8(*last) ? *last : std::string();
  const std::string_view trimmed = trim_white_space(component);
  if (is_unusable(trimmed)) {
    return share_error(fmt::format("file name {} is not usable", json::quoted_debug(name)));
  }
  std::string mapped;
  for_each_char(trimmed, [&](const Char& c) {
    const bool kept = is_unicode_alphanumeric(c.code_point) || c.code_point == ' ' || c.code_point == '-' ||
                      c.code_point == '.' || c.code_point == '_';
    if (kept) {
      mapped.append(c.bytes);
    } else {
      mapped.push_back('_');
    }
  });
  std::string_view result = trim_white_space(mapped);
  while (!result.empty() && result.front() == '.') result.remove_prefix(1);
  while (!result.empty() && result.back() == '.') result.remove_suffix(1);
  if (is_unusable(result)) {
    return share_error(fmt::format("file name {} contains no usable characters", json::quoted_debug(name)));
  }
  if (const std::size_t n = char_count(result); n > kMaxNameChars) {
    return share_error(fmt::format("file name must be at most {} characters, got {}", kMaxNameChars, n));
  }
  return std::string(result);
}

std::pair<std::string, std::string> split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

CoreResult<std::vector<ShareFile>> plan_share(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return share_error("no files were provided to share");
  if (paths.size() > kMaxShareFiles) {
    return share_error(fmt::format("cannot share more than {} files at once, got {}", kMaxShareFiles, paths.size()));
  }
  std::vector<ShareFile> out;
  std::vector<std::string> names;
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return share_error(fmt::format("cannot read {}: {}", path.string(), TavoError::io(errno).detail()));
    }
    if (!S_ISREG(st.st_mode)) {
      return share_error(fmt::format(
          "{} is not a regular file (directories are shared as archives, not pushes)", path.string()));
    }
    auto name = last_component(path);
    if (!name || !is_valid_utf8(*name)) return share_error(fmt::format("{} has no usable file name", path.string()));
    names.push_back(std::move(*name));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    out.push_back(ShareFile{path.string(), {}, size});
  }
  if (total > kMaxShareBytes) {
    return share_error(fmt::format("share batch is {} bytes, which exceeds the {} byte limit", total, kMaxShareBytes));
  }
  std::vector<std::string> chosen;
  for (std::size_t k = 0; k < names.size(); ++k) {
    TRY(const std::string clean, sanitize_share_name(names[k]));
    const auto [stem, extension] = split_name(clean);
    std::string candidate = clean;
    for (std::uint64_t counter = 1; std::find(chosen.begin(), chosen.end(), candidate) != chosen.end(); ++counter) {
      candidate = fmt::format("{}-{}{}", stem, counter, extension);
    }
    chosen.push_back(candidate);
    out[k].remote_name = std::move(candidate);
  }
  return out;
}

std::array<std::string, 2> push_args(const ShareFile& file) { return {file.local_path, file.remote_path()}; }

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::ShareFile)

}  // namespace tavo::json
