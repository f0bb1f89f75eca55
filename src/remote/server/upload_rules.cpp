#include "remote/server/upload_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavo::remote::server {
namespace {

namespace fs = std::filesystem;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool is_safe_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string normalize_transfer_kind(const std::optional<std::string>& transfer_kind) {
  const std::string_view t = transfer_kind ? trim_white_space(*transfer_kind) : std::string_view{};
  return t.empty() ? std::string("package") : ascii_lower(t);
}

bool is_generic_file_transfer(const std::optional<std::string>& transfer_kind) {
  return normalize_transfer_kind(transfer_kind) == "file";
}

std::string staging_extension(std::string_view file_name, bool generic_file) {
  if (!generic_file) return ascii_lower(file_name).ends_with(".apks") ? "apks" : "apk";
  // The final component, then the text after its last '.', unless that '.' leads it.
  std::string_view name = file_name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string ext;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name != ".." && is_valid_utf8(name)) {
    for (char c : name.substr(dot + 1)) {
      if (ext.size() == 12) break;
      if (is_ascii_alnum(c)) ext += c;
    }
  }
  return ext.empty() ? "bin" : ext;
}

std::optional<std::string> normalize_sha256(std::string_view declared) {
  std::string out;
  for (char c : declared) {
    if (!is_hex_digit(c)) continue;
    if (out.size() == 64) return std::nullopt;
    out += static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  }
  if (out.size() != 64) return std::nullopt;
  return out;
}

void prune_generic_file_staging_cache(const fs::path& staging_dir, const fs::path& keep) {
  std::error_code ec;
  if (fs::is_regular_file(keep, ec) && fs::file_size(keep, ec) > kGenericStagingCacheBytes && !ec)
    fs::remove(keep, ec);

  struct Candidate {
    fs::path path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool is_keep = false;
  };
  std::vector<Candidate> candidates;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    const auto dot = name.find('.');
    const std::string_view stem = std::string_view(name).substr(0, dot);
    if (stem.size() != 64 || !std::all_of(stem.begin(), stem.end(), is_hex_digit)) continue;
    const std::string ext = dot == std::string::npos ? std::string() : ascii_lower(name.substr(dot + 1));
    if (ext == "apk" || ext == "apks" || ext == "pkg") continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The cache's own files are private; a wider one is a name an earlier version shared
    // with a file it placed: never a hit, it goes (the placed file keeps its own name).
    if ((st.st_mode & 07777) != 0600) {
      fs::remove(it->path(), ec);
      continue;
    }
    const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0
                                                     : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                                           st.st_mtim.tv_nsec;
    candidates.push_back({it->path(), static_cast<std::uint64_t>(st.st_size), mtime,
                          same_components(it->path(), keep)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.is_keep != b.is_keep) return a.is_keep;
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
  });
  std::size_t count = 0;
  std::uint64_t sum = 0;
  for (const auto& c : candidates) {
    const std::uint64_t total = sum + c.size < sum ? UINT64_MAX : sum + c.size;
    if (count < kGenericStagingCacheFiles && c.size <= kGenericStagingCacheBytes && total <= kGenericStagingCacheBytes) {
      ++count;
      sum = total;
      continue;
    }
    fs::remove(c.path, ec);
  }
}

}  // namespace tavo::remote::server
