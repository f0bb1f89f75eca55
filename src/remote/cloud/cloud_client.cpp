#include "remote/cloud/cloud_client.hpp"

#include <atomic>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/net/text_util.hpp"
#include "remote/ws/tls.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::size_t kMaxErrorText = 4 * 1024;

std::mutex g_settings_lock;
CloudTrustSettings g_settings;

HttpHeader bearer_header(std::string_view token) {
  return HttpHeader{"Authorization", "Bearer " + std::string(token), true};
}

HttpHeader json_header() { return HttpHeader{"Content-Type", "application/json", false}; }

/// Control characters other than tab and line feed dropped (the page shows the text
/// as it is), then cut to 4 KiB on a character boundary.
std::string clean_error_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxErrorText));
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f) continue;
    out += c;
  }
  if (out.size() > kMaxErrorText) {
    std::size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

void set_cloud_trust_settings(CloudTrustSettings settings) {
  // WebSocket connections (signalling, relays) trust the same extra anchors as the
  // cloud's HTTPS clients; an anchor file that cannot be read adds none (the HTTPS
  // clients then refuse to build and say why).
  std::string anchors;
  if (!settings.extra_ca_file.empty()) {
    if (auto read = read_extra_anchor_file(settings.extra_ca_file)) anchors = std::move(*read);
  }
  ws::set_extra_client_trust_roots(std::move(anchors));
  std::lock_guard guard(g_settings_lock);
  g_settings = std::move(settings);
}

CloudTrustSettings cloud_trust_settings() {
  std::lock_guard guard(g_settings_lock);
  return g_settings;
}

HttpClientSettings cloud_http_client_settings(bool direct) {
  HttpClientSettings s;
  s.user_agent = "TaVoRemote/" + std::string(proto::policy::kPackageVersion);
  s.attempt_bound = 8s;
  s.connect_bound = 2600ms;
  s.idle_keep = 6s;
  s.idle_per_origin = 4;
  if (!direct) s.proxy = ProxySettings::from_environment();
  s.extra_ca_file = cloud_trust_settings().extra_ca_file;
  return s;
}

HttpClientSettings ota_http_client_settings(bool direct) {
  HttpClientSettings s = cloud_http_client_settings(direct);
  s.user_agent = "TaVoUpdater/" + std::string(proto::policy::kPackageVersion);
  s.attempt_bound = 300s;
  s.connect_bound = 6s;
  s.idle_keep = 30s;
  s.idle_per_origin = 8;
  return s;
}

Result<HttpClientHandle> make_http_client_inner(bool direct) {
  return HttpClient::build(cloud_http_client_settings(direct));
}
Result<HttpClientHandle> make_fresh_direct_http_client() { return make_http_client_inner(true); }

EffectiveCloudBase resolve_effective_cloud_base_url_with(
    std::string_view configured, const CloudTrustSettings& official,
    const std::function<proto::records::DynamicNetworkProfile()>& profile) {
  const std::string base(trim_cloud_base(configured));
  const std::string folded = net::ascii_lower(trim_cloud_base(base));
  // Official URLs in the order the candidates list them; an empty one (none configured)
  // matches nothing.
  const std::string officials[] = {std::string(trim_cloud_base(official.official_rc_centre_url)),
                                   std::string(trim_cloud_base(official.official_cloud_url)),
                                   std::string(trim_cloud_base(official.official_api_url))};
  bool is_official = false;
  for (const auto& o : officials) is_official = is_official || (!o.empty() && net::ascii_lower(o) == folded);
  if (!is_official) return EffectiveCloudBase{base, {}};

  const auto p = profile();
  EffectiveCloudBase out{base, {}};
  if (p.preferred_cloud_base_url) {
    const std::string preferred(trim_cloud_base(*p.preferred_cloud_base_url));
    if (preferred.starts_with("https://")) out.effective = preferred;
  }
  const auto add = [&](const std::string& c) {
    if (c.empty() || c == out.effective) return;
    if (std::find(out.candidates.begin(), out.candidates.end(), c) != out.candidates.end()) return;
    out.candidates.push_back(c);
  };
  for (const auto& f : p.fallback_cloud_base_urls) {
    const std::string u(trim_cloud_base(f));
    if (u.starts_with("https://")) add(u);
  }
  add(base);
  for (const auto& o : officials) add(o);
  return out;
}

EffectiveCloudBase resolve_effective_cloud_base_url(std::string_view configured) {
  return resolve_effective_cloud_base_url_with(configured, cloud_trust_settings(),
                                               [] { return net_profile::active_network_profile(); });
}

Result<CloudClient> CloudClient::create(CloudHttpClients* clients, std::string_view configured_base) {
  if (clients == nullptr) return fail(std::string(kNoCloudHttpClients));
  auto base = resolve_effective_cloud_base_url(configured_base).effective;
  if (base.empty()) return fail(std::string(kCloudNotConfigured));
  TRY(auto http, clients->general());
  TRY(auto direct, clients->direct());
  return CloudClient(std::move(base), std::move(http), std::move(direct), clients->start_direct_flag());
}

CloudClient::CloudClient(std::string base_url, HttpClientHandle http, HttpClientHandle direct_http,
                         StartDirectFlag starts_direct)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      direct_http_(std::move(direct_http)),
      starts_direct_(starts_direct ? std::move(starts_direct) : std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<HttpResult> CloudClient::send_resilient(RequestBuilder build) const {
  // Decided once: concurrent calls may flip the preference meanwhile.
  const bool direct_first = starts_direct();
  const HttpClient& first = direct_first ? *direct_http_ : *http_;
  const HttpClient& second = direct_first ? *http_ : *direct_http_;
  auto r = co_await first.send(build(first));
  if (r || !r.error().is_connect_or_timeout()) co_return r;
  auto retry = co_await second.send(build(second));
  if (!retry) co_return r;
  starts_direct_->store(!direct_first, std::memory_order_relaxed);
  co_return retry;
}

std::string CloudClient::extract_err_message(unsigned status, std::string_view body) {
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (!ec && parsed.is_object()) {
    const auto& o = parsed.get_object();
    const boost::json::value* v = o.if_contains("error");
    if (v == nullptr) v = o.if_contains("message");
    if (v != nullptr && v->is_string()) {
      const std::string_view s(v->get_string().data(), v->get_string().size());
      if (!trim_white_space(s).empty()) return clean_error_text(s);
    }
  }
  const std::string head = "HTTP " + status_with_reason(status);
  if (trim_white_space(body).empty()) return head;
  return clean_error_text(head + ": " + std::string(body.substr(0, kMaxErrorText)));
}

HttpRequest get_request(std::string url) { return make_request("GET", std::move(url), {}, std::nullopt); }

HttpRequest bearer_get_request(std::string url, std::string_view access_token) {
  return make_request("GET", std::move(url), access_token, std::nullopt);
}

HttpRequest json_post_request(std::string url, std::string json_body) {
  return make_request("POST", std::move(url), {}, std::move(json_body));
}

HttpRequest bearer_json_post_request(std::string url, std::string_view access_token, std::string json_body) {
  return make_request("POST", std::move(url), access_token, std::move(json_body));
}

HttpRequest make_request(std::string method, std::string url, std::string_view access_token,
                         std::optional<std::string> json_body) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!access_token.empty()) r.headers.push_back(bearer_header(access_token));
  if (json_body) {
    r.headers.push_back(json_header());
    r.body = std::move(json_body);
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    r.body = std::string();  // an empty body still says so (Content-Length: 0)
  }
  return r;
}

std::string status_with_reason(unsigned status) {
  // Beast also names a few unregistered codes (nginx's 444 and 499, 599): those have no
  // standard phrase.
  if (status == 418) return "418 I'm a teapot";
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown || status == 444 || status == 499 || status == 599) return std::to_string(status) + " <unknown status code>";
  const auto reason = http::obsolete_reason(known);
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

std::string_view trim_cloud_base(std::string_view url) {
  url = trim_white_space(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string http_base_to_ws_signal(std::string_view base_url) {
  const std::string_view rest = trim_cloud_base(base_url);
  if (rest.starts_with("https://")) return "wss://" + std::string(rest.substr(8)) + "/v1/signal";
  if (rest.starts_with("http://")) return "ws://" + std::string(rest.substr(7)) + "/v1/signal";
  return "ws://" + std::string(rest) + "/v1/signal";
}

std::string extract_ws_authority(std::string_view url) {
  std::string_view rest = trim_white_space(url);
  for (const std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  rest = rest.substr(0, rest.find_first_of("/?"));
  return net::ascii_lower(trim_white_space(rest));
}

std::uint64_t epoch_ms_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_epoch_ms() { return epoch_ms_at(std::chrono::system_clock::now()); }

}  // namespace tavo::remote::cloud
