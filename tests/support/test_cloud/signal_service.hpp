#pragma once
// The test cloud's signalling socket ("/v1/signal"): the live sessions of devices and
// controllers, what goes between them, the relay sessions it opens, and the record of
// what each device sent. The rules are in test_cloud.hpp. The listeners hand each
// upgrade request over to `serve`, which runs the session on the connection's strand.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/test_cloud/cloud_state.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test::cloud {

/// An upgrade request as the listener read it.
class CloudStream;

struct UpgradeRequest {
  std::string target;
  std::vector<CloudHeader> headers;
};

class SignalService {
 public:
  /// Relay certificates are signed with the seed `authority_seed_hex`.
  SignalService(CloudState& state, std::string authority_seed_hex);
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  /// Whether the listener should hand this request over.
  static bool is_signal_path(std::string_view target);

  /// Serves one upgraded connection (of the HTTPS or the plain listener) to its end.
  boost::asio::awaitable<void> serve(CloudStream stream, UpgradeRequest request);

  /// The HTTP routes the signalling side answers itself (the relay session); nothing
  /// for every other route.
  std::optional<Answer> handle(const Request& request);
  /// Told of every answer of the account routes (a sign-out reaches the device).
  void answered(const Request& request, const Answer& answer);

  void attach_relay(TestRelay& relay);
  std::vector<proto::cloud::OfficialRelayNodeCert> relay_certs() const;
  void set_network_profile(std::optional<proto::records::DynamicNetworkProfile> profile);
  const std::string& endpoint_root_pubkey_hex() const;
  proto::cloud::SignedCloudEndpointDirective sign_endpoint_directive(std::string primary,
                                                                     std::vector<std::string> fallbacks,
                                                                     std::uint64_t issued_at_ms,
                                                                     std::uint64_t expires_at_ms) const;
  bool push(const std::string& device_id, const proto::cloud::SignalEnvelope& envelope);
  void queue_hostility(SignalHostility hostility);
  bool make_hostile(const std::string& device_id, SignalHostility hostility);
  bool drop(const std::string& device_id);
  bool end_held_upgrade(std::chrono::milliseconds limit);
  bool connected(const std::string& device_id) const;
  SignalRecord record(const std::string& device_id) const;
  bool wait_for(const std::string& device_id, const std::function<bool(const SignalRecord&)>& done,
                std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::test::cloud
