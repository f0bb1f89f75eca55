#include "remote/server/download_local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "remote/server/fs_scope_ops.hpp"
#include "remote/server/path_protect.hpp"
#include "remote/server/path_segments.hpp"

namespace tavo::remote::server {

Result<std::vector<proto::records::RemoteFileEntry>> list_local_dir_entries(const std::filesystem::path& dir,
                                                                           std::string_view display_prefix) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("unable to read directory: " + os_error_text(errno));
  UniqueFd guard(fd);
  auto listed = list_dir_entries_at(fd, display_prefix, false);
  if (!listed) return fail("unable to read directory: " + os_error_text(listed.error()));
  return std::move(*listed);
}

Result<ResolvedHostPath> resolve_sandbox_subpath(const std::filesystem::path& root, std::string_view relative) {
  PathSegments pieces;
  std::size_t i = 0;
  while (i <= relative.size()) {
    std::size_t end = i;
    while (end < relative.size() && !is_path_separator(relative[end])) ++end;
    const std::string_view piece = trim_white_space(relative.substr(i, end - i));
    if (piece == "..") return fail("path traversal is not allowed");
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    i = end + 1;
  }
  std::filesystem::path host = root;
  for (const auto& p : pieces) host /= p;
  return display_under(std::move(host), pieces);
}

std::string sanitize_agent_file_name(std::string_view name) {
  constexpr std::string_view kFallback = "shared-file.bin";
  std::string_view base = name;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || !is_valid_utf8(base)) return std::string(kFallback);
  std::string out;
  for_each_char(base, [&](char32_t cp, std::string_view bytes) {
    if (is_unicode_alnum(cp) || cp == ' ' || cp == '-' || cp == '.' || cp == '_') {
      out.append(bytes);
    } else {
      out += '_';
    }
  });
  std::string_view t = trim_white_space(out);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty() || t == "." || t == "..") return std::string(kFallback);
  return std::string(t);
}

}  // namespace tavo::remote::server
