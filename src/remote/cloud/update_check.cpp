#include "remote/cloud/update_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/policy/display_version.hpp"
#include "proto/url/percent.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;

constexpr std::uint64_t kMebibyte = 1024 * 1024;
constexpr std::size_t kDigestBlock = 1024 * 1024;
constexpr std::size_t kMaxExternalUrlBytes = 2048;
constexpr std::size_t kMinExternalUrlBytes = 8;
constexpr std::string_view kFullInstaller = "full_installer";
constexpr std::string_view kNoUpdate = "none";

/// The address of a release: `downloadUrl` when not blank, else the first primary
/// mirror's, else the first mirror's, else none.
std::string download_url_of(const pc::LatestDto& latest) {
  if (latest.download_url && !trim_white_space(*latest.download_url).empty()) return *latest.download_url;
  for (const auto& m : latest.mirrors) {
    if (m.primary) return m.url;
  }
  return latest.mirrors.empty() ? std::string() : latest.mirrors.front().url;
}

std::uint64_t size_of(const pc::LatestDto& latest) {
  if (latest.file_size_bytes) return *latest.file_size_bytes;
  if (latest.file_size_mb) {
    // A size past what 64 bits hold is no size.
    if (*latest.file_size_mb > UINT64_MAX / kMebibyte) return 0;
    return *latest.file_size_mb * kMebibyte;
  }
  return 0;
}

bool is_control_or_space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // C1 controls, U+0080 to U+009F, are 0xC2 0x80..0x9F in UTF-8.
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return true;
  }
  return white_space_at(text, i) > 0;
}

/// "http://127.0.0.1:<port>" or "http://localhost:<port>", then the end or a path, query
/// or fragment: the authority parsed whole, so "http://localhost:80@host/" is refused.
bool is_loopback_http_with_port(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

RunningVersions RunningVersions::current() {
  return {proto::policy::native_build_version(), proto::policy::app_display_version(),
          proto::policy::active_ota_ui_version()};
}

asio::awaitable<Result<pc::AppUpdateCheckView>> check_latest_release(const CloudClient& cloud,
                                                                     std::string_view product,
                                                                     std::string_view platform,
                                                                     std::string_view current_version,
                                                                     RunningVersions running) {
  const std::string url = cloud.url("/v1/releases/latest") + "?product=" + proto::url::percent_encode(product) +
                          "&platform=" + proto::url::percent_encode(platform);
  const HttpResult reply = co_await cloud.send_resilient([&](const HttpClient&) { return get_request(url); });
  if (!reply) {
    const auto& e = reply.error();
    if (e.kind == HttpErrorKind::body) co_return fail(std::string(kReleaseUnreadable) + e.message);
    co_return fail(std::string(kReleaseCheckFailed) + e.message);
  }
  if (!reply->is_success()) co_return fail(std::string(kReleaseCheckStatus) + status_with_reason(reply->status));
  auto latest = pc::read_cloud_reply<pc::LatestDto>(reply->body);
  if (!latest) co_return fail(std::string(kReleaseUnreadable) + decode_error_text(reply->url));

  pc::AppUpdateCheckView view;
  view.current_version = std::string(current_version);
  view.latest_version = latest->version;
  view.has_update = pc::is_newer_semver(latest->version, current_version);
  view.product = std::string(product);
  view.platform_slot = std::string(platform);
  view.file_name = std::move(latest->file_name);
  view.file_size_bytes = size_of(*latest);
  view.sha256 = std::move(latest->sha256);
  view.download_url = download_url_of(*latest);
  view.published_at = std::move(latest->published_at);
  view.update_mode = std::string(view.has_update ? kFullInstaller : kNoUpdate);
  view.native_version = std::move(running.native_version);
  view.is_major_baseline_update =
      view.has_update && !pc::is_same_major_minor_patch(latest->version, view.native_version);
  view.active_ui_version = std::move(running.active_ui_version);
  if (view.has_update) {
    view.target_changelog = co_await resolve_target_changelog_fallback(cloud, std::nullopt, product, latest->version);
  }
  co_return view;
}

asio::awaitable<Result<pc::AppUpdateCheckView>> check_smart_app_update(const CloudClient& cloud,
                                                                       std::string_view product,
                                                                       std::string_view platform,
                                                                       RunningVersions running) {
  const std::string effective = running.effective_version;
  co_return co_await check_latest_release(cloud, product, platform, effective, std::move(running));
}

asio::awaitable<Result<std::vector<pc::PublicChangelogEntry>>> fetch_public_changelogs(const CloudClient& cloud,
                                                                                      std::string_view product) {
  HttpRequest request = get_request(cloud.url("/v1/public/changelogs") + "?product=" +
                                    proto::url::percent_encode(trim_white_space(product)));
  request.max_body = kChangelogMaxReplyBody;
  const HttpResult reply = co_await cloud.general_http().send(std::move(request));
  // A reply past the bound, or cut short, is a transport failure like any other.
  if (!reply) co_return fail(std::string(kChangelogsFailed) + reply.error().message);
  if (!reply->is_success()) co_return fail(CloudClient::extract_err_message(reply->status, reply->body));
  auto list = pc::read_cloud_reply<pc::ItemsReply<pc::PublicChangelogEntry>>(reply->body);
  if (!list) co_return fail(std::string(kChangelogsUnreadable) + decode_error_text(reply->url));
  co_return std::move(list->items);
}

std::string_view normalize_changelog_version(std::string_view target_version) {
  std::string_view v = trim_white_space(target_version);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return v;
}

asio::awaitable<std::optional<pc::PublicChangelogEntry>> resolve_target_changelog_fallback(
    const CloudClient& cloud, std::optional<pc::PublicChangelogEntry> existing, std::string_view product,
    std::string_view target_version) {
  if (existing) co_return existing;
  const std::string target(normalize_changelog_version(target_version));
  if (target.empty()) co_return std::nullopt;
  auto list = co_await fetch_public_changelogs(cloud, product);
  if (!list) co_return std::nullopt;
  for (auto& entry : *list) {
    if (normalize_changelog_version(entry.version) == target) co_return std::move(entry);
  }
  co_return std::nullopt;
}

Result<std::pair<std::string, std::uint64_t>> compute_file_sha256_1mb(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("读取待校验更新包失败: " + system_text(errno));
  std::vector<std::uint8_t> block(kDigestBlock, 0);
  Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;  // interrupted before any byte: not a failed read
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail("读取更新包校验数据失败: " + system_text(error));
    }
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  const auto sum = digest.finish();
  return std::pair{hex_encode(std::span<const std::uint8_t>(sum)), total};
}

std::optional<std::uint64_t> parse_content_range_total(std::string_view value) {
  const std::string_view v = trim_white_space(value);
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = v.substr(slash + 1);
  total = total.substr(0, total.find('/'));
  total = trim_white_space(total);
  if (total.starts_with('+')) total.remove_prefix(1);
  if (total.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  if (ec != std::errc() || end != total.data() + total.size() || n == 0) return std::nullopt;
  return n;
}

Result<std::string_view> check_external_https_url(std::string_view url) {
  const std::string_view u = trim_white_space(url);
  const auto refused = [] { return fail(std::string(kRefusedExternalUrl)); };
  if (u.size() < kMinExternalUrlBytes || u.size() > kMaxExternalUrlBytes) return refused();
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (is_control_or_space_at(u, i)) return refused();
  }
  if (!u.starts_with("https://") && !is_loopback_http_with_port(u)) return refused();
  return u;
}

}  // namespace tavo::remote::cloud
