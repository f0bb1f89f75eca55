#pragma once
// The test cloud's accounts, devices, tokens and QR codes, and its answer to each route.
// No sockets here: the server hands in a parsed request and writes the answer out. One
// lock guards the whole state; every call takes it briefly.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/account_records.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test::cloud {

struct Request {
  std::string_view method;
  std::string_view target;
  const std::vector<CloudHeader>* headers = nullptr;
  std::string_view body;
  std::string peer_ip;

  /// The first header of that name (compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

/// Always a JSON body.
struct Answer {
  unsigned status = 200;
  std::string body;
};

/// Who an access token speaks for.
struct TokenOwner {
  std::string user_id;
  std::string device_id;
};

/// The account's node list after a change, with the account's change number (a reader
/// that already saw a higher number holds a newer list).
struct Directory {
  std::string user_id;
  std::uint64_t version = 0;
  std::vector<proto::cloud::MeshNodeSummary> nodes;
};

/// What a signalling registration answers with.
struct AccountView {
  json::RawJson policy;
  std::string display_name;
  std::string avatar;
  Directory directory;
};

class CloudState {
 public:
  /// Leases are signed with the Ed25519 seed `authority_seed_hex`, whose public key the
  /// authority-key route gives out.
  CloudState(const TestCloudOptions& options, std::string authority_seed_hex,
             std::string authority_pubkey_hex);

  Answer handle(const Request& request);

  std::string add_account(const std::string& email, const std::string& password,
                          const std::string& display_name);
  std::optional<proto::cloud::CloudLoginResponse> sign_in_device(const std::string& email,
                                                                  const TestDevice& device);
  /// Registers each device with the account as the register route would (no tokens), online
  /// or not; the account's device count after, or nothing for an unknown e-mail.
  std::optional<std::size_t> add_mesh_devices(const std::string& email,
                                              const std::vector<proto::cloud::MeshDeviceRegistration>& devices,
                                              bool online);
  bool set_policy(const std::string& email, json::RawJson policy);
  std::optional<std::string> reset_code(const std::string& email) const;
  std::vector<std::string> device_ids(const std::string& email) const;
  void set_next_qr(std::string qr_id, std::string secret);
  void advance_clock(std::int64_t delta_ms);
  std::uint64_t now_ms() const;

  // ---- the signalling socket's view of the accounts ----
  /// The owner of a live access token; nothing for an unknown or expired one.
  std::optional<TokenOwner> token_owner(std::string_view access_token) const;
  /// The owner of the request's bearer token, or the refusal the bearer routes give.
  std::optional<TokenOwner> bearer_owner(const Request& request, Answer& refusal);
  /// Stores `registration` for a device of the token's account and marks it online.
  /// Nothing when the device is not the account's.
  std::optional<AccountView> register_signal(const TokenOwner& owner,
                                             const proto::cloud::MeshDeviceRegistration& registration);
  /// The account as a controller's session sees it.
  std::optional<AccountView> account_view(const std::string& user_id);
  /// A heartbeat: the targets replace the node's, the addresses replace its lists when
  /// either list is not empty. The directory when the node changed.
  std::optional<Directory> heartbeat(const TokenOwner& owner,
                                     const std::vector<proto::records::RemoteTargetSummary>& targets,
                                     const std::vector<std::string>& lan_addrs,
                                     const std::vector<std::string>& wan_addrs);
  /// Marks the device offline; the directory when that changed it.
  std::optional<Directory> signal_gone(const TokenOwner& owner);
  /// The directory of the account, and whether `device_id` is one of its devices.
  std::optional<Directory> directory(const std::string& user_id);
  bool has_device(const std::string& user_id, std::string_view device_id) const;
  std::optional<json::RawJson> policy_of(const std::string& user_id) const;
  /// The account holding `device_id` (after a sign-out: none).
  std::optional<std::string> account_of_device(std::string_view device_id) const;

  // ---- single sign-on (app_sso_routes.cpp) ----
  /// The cloud's own https origin: where sign-in pages and polls are served.
  void set_own_origin(std::string origin);

  // ---- releases and changelogs (release_routes.cpp) ----
  void set_release(std::string product, std::string platform, std::string body);
  void set_changelogs(std::string product, std::vector<proto::cloud::PublicChangelogEntry> entries);
  // ---- peer-code resolution (peer_resolve_routes.cpp) ----
  void add_resolvable_peer(proto::cloud::MeshNodeSummary node);
  // ---- announcements, feedback and crash reports (service_routes.cpp) ----
  bool add_feedback_reply(const std::string& feedback_id, const std::string& responder, const std::string& text);
  std::optional<std::string> feedback_submitter(const std::string& feedback_id) const;
  std::vector<std::string> crash_report_bodies() const;
  // ---- peer-to-peer session log (session_log_routes.cpp) ----
  std::vector<SessionLogEntry> session_log() const;

 private:
  struct Device {
    proto::cloud::MeshDeviceRegistration registration;
    bool online = false;
    std::uint64_t last_seen_ms = 0;
  };
  struct Account {
    std::string user_id;
    std::string email;
    std::string password;
    std::string display_name;
    std::string avatar;
    std::uint64_t updated_at_ms = 0;
    json::RawJson policy;
    std::vector<Device> devices;
    std::optional<std::string> reset_code;
    std::uint64_t directory_version = 0;
  };
  struct Token {
    std::string user_id;
    std::string device_id;
    std::uint64_t expires_at_ms = 0;
  };
  struct Qr {
    proto::cloud::CloudQrCreateRequest desktop;
    std::string secret;
    std::uint64_t expires_at_ms = 0;
    std::string status = "pending";
    std::string scanner_user_id;
    proto::cloud::CloudQrConfirmRequest confirm;
    std::optional<proto::cloud::CloudLoginResponse> login;
  };

  // Everything below runs with mu_ held.
  std::uint64_t now() const;
  Account* account_by_email(std::string_view email);
  Account* account_by_id(std::string_view user_id);
  const Account* account_by_id(std::string_view user_id) const;
  Device* device_in(Account& account, std::string_view device_id);
  Directory directory_of(Account& account);
  Device& upsert_device(Account& account, const TestDevice& device);
  proto::cloud::CloudLoginResponse login_for(Account& account, const Device& device);
  proto::records::DeviceMeshLease lease_for(const Account& account, const Device& device);
  static proto::cloud::MeshNodeSummary summary_of(const Account& account, const Device& device);
  std::string new_secret(std::string_view prefix);
  void revoke_device(std::string_view device_id);
  // The account of the bearer token, or the error answer.
  Account* bearer(const Request& request, Answer& refusal, std::string* device_id = nullptr);

  Answer route(const Request& request, std::string_view path, std::string_view query);
  Answer login(const Request& request);
  Answer register_account(const Request& request);
  Answer refresh(const Request& request);
  Answer profile(const Request& request);
  Answer change_password(const Request& request);
  Answer delete_account(const Request& request);
  Answer forgot_password(const Request& request);
  Answer reset_password(const Request& request);
  Answer enroll_token(const Request& request);
  Answer nodes(const Request& request);
  Answer policy(const Request& request, std::string_view query);
  Answer register_device(const Request& request);
  Answer sign_out_device(const Request& request, const std::string& device_id);
  Answer relay_receipt(const Request& request);
  Answer qr_create(const Request& request);
  Answer qr_status(const std::string& qr_id, std::string_view query);
  Answer qr_scan(const Request& request, const std::string& qr_id);
  Answer qr_confirm(const Request& request, const std::string& qr_id);

  // ---- single sign-on (app_sso_routes.cpp) ----
  struct SsoTicket {
    proto::cloud::CloudAppSsoStartRequest start;
    std::string verification_code;
    std::uint64_t expires_at_ms = 0;
    std::string status = "pending";  // "approved" or "cancelled" once decided
    std::string approver_user_id;
    proto::cloud::DeviceTrustMode trust_mode = proto::cloud::DeviceTrustMode::Trusted;
    std::uint32_t idle_timeout_mins = proto::cloud::kDefaultIdleTimeoutMins;
    std::optional<proto::cloud::CloudLoginResponse> login;
  };
  /// The answer of a single sign-on route, or none for another path.
  std::optional<Answer> app_sso_route(const Request& request, const std::vector<std::string_view>& seg,
                                      std::string_view query);
  Answer sso_start(const Request& request);
  Answer sso_poll(const Request& request, const std::string& ticket_id);
  Answer sso_decide(const Request& request, const std::string& ticket_id, bool approve);
  std::string own_origin_;
  std::uint64_t next_sso_ = 1;

  // ---- announcements, feedback and crash reports (service_routes.cpp) ----
  struct FeedbackTicket {
    proto::cloud::CloudFeedbackSubmitRequest request;
    std::string lookup_token;
    std::string user_id;  // empty: sent without an account
    std::uint64_t created_at_ms = 0;
    std::string status = "open";
    std::vector<proto::cloud::CloudFeedbackReplyPublic> replies;
  };
  /// The answer of an announcement, feedback or crash-report route, or none for another path.
  std::optional<Answer> service_route(const Request& request, const std::vector<std::string_view>& seg,
                                      std::string_view query);
  Answer feedback_submit(const Request& request);
  Answer feedback_lookup(const Request& request);
  Answer crash_report(const Request& request);
  std::map<std::string, FeedbackTicket> feedback_;
  std::uint64_t next_feedback_ = 1;
  std::uint64_t next_feedback_reply_ = 1;
  std::uint64_t next_crash_ = 1;
  std::vector<std::string> crash_bodies_;
  /// The cloud's time of the last reset code sent to each e-mail address.
  std::map<std::string, std::uint64_t> reset_sent_at_ms_;
  std::map<std::string, SsoTicket> sso_tickets_;

  // ---- peer-code resolution (peer_resolve_routes.cpp) ----
  /// The answer of the resolve route, or none for another path.
  std::optional<Answer> peer_resolve_route(const Request& request, const std::vector<std::string_view>& seg);
  std::vector<proto::cloud::MeshNodeSummary> resolvable_peers_;

  // ---- releases and changelogs (release_routes.cpp) ----
  std::optional<Answer> release_route(const Request& request, const std::vector<std::string_view>& seg,
                                      std::string_view query);
  std::map<std::pair<std::string, std::string>, std::string> releases_;
  std::map<std::string, std::vector<proto::cloud::PublicChangelogEntry>> changelogs_;

  // ---- peer-to-peer session log (session_log_routes.cpp) ----
  std::optional<Answer> session_log_route(const Request& request, const std::vector<std::string_view>& seg);
  std::vector<SessionLogEntry> session_log_;

  mutable std::mutex mu_;
  TestCloudOptions options_;
  std::string authority_seed_hex_;
  std::string authority_pubkey_hex_;
  std::int64_t clock_offset_ms_ = 0;
  std::uint64_t next_user_ = 1;
  std::uint64_t next_lease_ = 1;
  std::uint64_t next_qr_ = 1;
  std::uint64_t next_reset_code_ = 100001;
  std::uint64_t next_enroll_ = 1;
  std::vector<Account> accounts_;
  std::map<std::string, Token> access_;
  std::map<std::string, Token> refresh_;
  std::map<std::string, Qr> qrs_;
  std::optional<std::pair<std::string, std::string>> next_qr_override_;
};

/// `{"error":"<text>"}` with `status`.
Answer error_answer(unsigned status, std::string_view text);

/// "%XX" escapes decoded (a malformed one kept as it is); "+" becomes a space only when
/// `plus_is_space`.
std::string unescape(std::string_view text, bool plus_is_space);

/// The first value of `name` in a query ("a=1&b=2"), decoded, or nothing.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace tavo::test::cloud
