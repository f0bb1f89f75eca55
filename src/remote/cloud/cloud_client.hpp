#pragma once
// The client of the cloud API: the effective base URL, the settings of the shared HTTP
// clients (cloud_http_clients.hpp) and the one send operation with its switch between the general (proxy-honouring) and the
// direct client; the request forms, the text of an error reply and small URL helpers.
// It holds no tokens: each call gets the access token from its caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/records/network_profile.hpp"
#include "remote/cloud/cloud_http_clients.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

/// A cloud at another address and the authority key its signed documents are checked with.
struct TrustedCloud {
  std::string base_url;
  std::string authority_pubkey_hex;

  friend bool operator==(const TrustedCloud&, const TrustedCloud&) = default;
};

/// The official cloud's addresses and keys, the other clouds this device trusts and the
/// extra trust anchors, filled from the trust configuration at start-up. Empty by default:
/// this build knows no official cloud and trusts no authority key.
struct CloudTrustSettings {
  std::string official_api_url;
  std::string official_cloud_url;
  std::string official_rc_centre_url;
  std::string control_centre_origin;
  std::string authority_pubkey_hex;     // the official cloud's authority key
  std::string offline_root_pubkey_hex;  // empty: the network profile's built-in root
  std::string extra_ca_file;            // PEM anchors added to the system store for every client
  std::vector<TrustedCloud> clouds;

  friend bool operator==(const CloudTrustSettings&, const CloudTrustSettings&) = default;
};

/// Replaces the settings; clients built afterwards (the shared ones after a network
/// reset) take the new anchors.
void set_cloud_trust_settings(CloudTrustSettings settings);
CloudTrustSettings cloud_trust_settings();

inline constexpr std::string_view kCloudNotConfigured =
    "CLOUD_NOT_CONFIGURED: no cloud base URL is configured";

// ---------------------------------------------------------------------------------------
// The clients' settings.

/// The settings of the shared clients (`direct`: no proxy at all).
HttpClientSettings cloud_http_client_settings(bool direct);
HttpClientSettings ota_http_client_settings(bool direct);
/// New, unshared clients of those kinds. Errors: the client's build errors.
Result<HttpClientHandle> make_http_client_inner(bool direct);
Result<HttpClientHandle> make_fresh_direct_http_client();

// ---------------------------------------------------------------------------------------

struct EffectiveCloudBase {
  std::string effective;
  std::vector<std::string> candidates;  // fallback endpoints, in order
};

/// The effective base of a configured URL: a custom cloud as configured (trimmed, no
/// trailing "/"); an official one as the network profile in force points it elsewhere.
EffectiveCloudBase resolve_effective_cloud_base_url(std::string_view configured);
/// The same with the official URLs and the profile given.
EffectiveCloudBase resolve_effective_cloud_base_url_with(std::string_view configured,
                                                         const CloudTrustSettings& official,
                                                         const std::function<proto::records::DynamicNetworkProfile()>& profile);

/// Builds the request of one attempt for the client given (the body is written anew).
using RequestBuilder = std::function<HttpRequest(const HttpClient&)>;

class CloudClient {
 public:
  /// A client for the configured base URL, with the shared general and direct clients of
  /// `clients` and their choice of the one to start with. Errors: kNoCloudHttpClients
  /// without `clients`, kCloudNotConfigured for an empty base (no request is made), the
  /// clients' build errors.
  static Result<CloudClient> create(CloudHttpClients* clients, std::string_view configured_base);

  /// A client over the given base (as it is) and clients: tests and one-off uses. Without
  /// `starts_direct` the client keeps its own choice, starting general.
  CloudClient(std::string base_url, HttpClientHandle http, HttpClientHandle direct_http,
              StartDirectFlag starts_direct = nullptr);

  const std::string& base_url() const { return base_url_; }
  /// `base_url` followed directly by `path` ("/v1/...").
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }

  /// Whether calls start with the direct client.
  bool starts_direct() const { return starts_direct_->load(std::memory_order_relaxed); }

  /// The preferred client first; after its connect failure or time-out the other one,
  /// once, and then that one is preferred. A response of any status is the result; when
  /// both fail the first error is.
  boost::asio::awaitable<HttpResult> send_resilient(RequestBuilder build) const;

  /// The text of an error reply: its JSON "error" (else "message") string, else
  /// "HTTP {status} {reason}[: {body}]"; cut to 4 KiB, control characters other than tab
  /// and line feed dropped.
  static std::string extract_err_message(unsigned status, std::string_view body);

  /// The general (proxy-honouring) and the direct client, for calls that use one only.
  const HttpClient& general_http() const { return *http_; }
  const HttpClient& direct_http() const { return *direct_http_; }

  /// The observed public address of this client's cloud from the process-wide cache, at
  /// once; may start a background refresh (remote/cloud/observed_address.hpp).
  std::optional<std::string> cached_whoami_nonblocking() const;
  /// The refresh behind it: the address, or why it could not be had.
  boost::asio::awaitable<Result<std::string>> whoami() const;

 private:
  std::string base_url_;
  HttpClientHandle http_;
  HttpClientHandle direct_http_;
  StartDirectFlag starts_direct_;
};

// The request forms.
HttpRequest get_request(std::string url);
HttpRequest bearer_get_request(std::string url, std::string_view access_token);
HttpRequest json_post_request(std::string url, std::string json_body);
HttpRequest bearer_json_post_request(std::string url, std::string_view access_token, std::string json_body);
/// Any other method, with the bearer header when `access_token` is not empty and a JSON
/// body when one is given.
HttpRequest make_request(std::string method, std::string url, std::string_view access_token,
                         std::optional<std::string> json_body);

/// "503 Service Unavailable"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(unsigned status);

/// `url` without its surrounding white space and trailing "/" (a base URL as it is used).
std::string_view trim_cloud_base(std::string_view url);

/// "wss://host/v1/signal" from "https://host/", "ws://..." from "http://..." or a bare host.
std::string http_base_to_ws_signal(std::string_view base_url);
/// The lower-cased host and port of a relay URL.
std::string extract_ws_authority(std::string_view url);

/// Milliseconds since 1970 of the wall clock; 0 for a clock set before then.
std::uint64_t now_epoch_ms();
std::uint64_t epoch_ms_at(std::chrono::system_clock::time_point t);

}  // namespace tavo::remote::cloud
