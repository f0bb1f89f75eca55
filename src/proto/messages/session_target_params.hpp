#pragma once
// Requests 0 to 13: the handshake (hello, submit_auth), target and stream controls, app
// controls and the three steps of a chunked upload. Each alternative carries its wire
// tag (`method`) and its name in read errors (`name`); unit alternatives are empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "proto/messages/request_policy.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "proto/records/enums.hpp"

namespace tavo::proto::messages::req {

/// The first message of every session, sent right after the end-to-end handshake.
struct Hello {
  static constexpr std::string_view method = "hello";
  static constexpr std::string_view variant_name = "Hello";
  static constexpr RequestPolicy policy{.family = RequestFamily::session};
  std::string client_id;
  std::string client_name;
  std::string client_platform;
  std::optional<std::string> security_pin;
  std::optional<std::string> account_token;
  std::optional<std::string> account_user_id;
  std::optional<std::string> pin_channel_binding_hex;
  std::optional<std::string> reconnect_ticket;
  std::optional<std::string> controller_pubkey_hex;
  std::optional<std::string> controller_transcript_sig_hex;
  std::optional<bool> trust_this_device;  // a host takes absent as true
  std::optional<records::DeviceMeshLease> account_lease;
  bool interactive_auth = false;
  friend bool operator==(const Hello&, const Hello&) = default;
};

/// The credential the user entered, after the host answered the hello with auth_pending.
struct SubmitAuth {
  static constexpr std::string_view method = "submit_auth";
  static constexpr std::string_view variant_name = "SubmitAuth";
  static constexpr RequestPolicy policy{.family = RequestFamily::session};
  std::string pin_channel_binding_hex;
  std::optional<bool> trust_this_device;
  friend bool operator==(const SubmitAuth&, const SubmitAuth&) = default;
};

struct ListTargets {
  static constexpr std::string_view method = "list_targets";
  static constexpr std::string_view variant_name = "ListTargets";
  static constexpr RequestPolicy policy{};
  friend bool operator==(const ListTargets&, const ListTargets&) = default;
};

struct StartTarget {
  static constexpr std::string_view method = "start_target";
  static constexpr std::string_view variant_name = "StartTarget";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  friend bool operator==(const StartTarget&, const StartTarget&) = default;
};

struct StopTarget {
  static constexpr std::string_view method = "stop_target";
  static constexpr std::string_view variant_name = "StopTarget";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  friend bool operator==(const StopTarget&, const StopTarget&) = default;
};

struct CloneTarget {
  static constexpr std::string_view method = "clone_target";
  static constexpr std::string_view variant_name = "CloneTarget";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  std::optional<std::string> new_name;
  friend bool operator==(const CloneTarget&, const CloneTarget&) = default;
};

struct SubscribeStream {
  static constexpr std::string_view method = "subscribe_stream";
  static constexpr std::string_view variant_name = "SubscribeStream";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_view};
  std::string target_id;
  std::uint32_t max_fps = 0;
  std::vector<records::VideoFrameCodec> accepted_codecs;  // in order of preference
  friend bool operator==(const SubscribeStream&, const SubscribeStream&) = default;
};

struct UnsubscribeStream {
  static constexpr std::string_view method = "unsubscribe_stream";
  static constexpr std::string_view variant_name = "UnsubscribeStream";
  static constexpr RequestPolicy policy{};
  friend bool operator==(const UnsubscribeStream&, const UnsubscribeStream&) = default;
};

struct ListApps {
  static constexpr std::string_view method = "list_apps";
  static constexpr std::string_view variant_name = "ListApps";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_view};
  std::string target_id;
  friend bool operator==(const ListApps&, const ListApps&) = default;
};

struct LaunchApp {
  static constexpr std::string_view method = "launch_app";
  static constexpr std::string_view variant_name = "LaunchApp";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  std::string package_name;
  bool auto_start = false;
  std::optional<std::string> orientation;
  friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
};

struct EnsureAppReady {
  static constexpr std::string_view method = "ensure_app_ready";
  static constexpr std::string_view variant_name = "EnsureAppReady";
  static constexpr RequestPolicy policy{.scope = RequestScope::desktop_control};
  std::string target_id;
  std::string package_name;
  std::optional<std::string> orientation;
  friend bool operator==(const EnsureAppReady&, const EnsureAppReady&) = default;
};

struct UploadPackageInit {
  static constexpr std::string_view method = "upload_package_init";
  static constexpr std::string_view variant_name = "UploadPackageInit";
  static constexpr RequestPolicy policy{
      .family = RequestFamily::uploads, .scope = RequestScope::file_transfer, .gate = kFileWriteGate};
  std::string upload_id;
  std::string target_id;
  std::string file_name;
  std::uint64_t total_bytes = 0;
  std::string sha256;
  bool auto_launch = false;
  std::optional<std::string> transfer_kind;
  std::optional<std::string> dest_dir;
  bool mcp_origin = false;
  friend bool operator==(const UploadPackageInit&, const UploadPackageInit&) = default;
};

struct UploadPackageChunk {
  static constexpr std::string_view method = "upload_package_chunk";
  static constexpr std::string_view variant_name = "UploadPackageChunk";
  static constexpr RequestPolicy policy{.family = RequestFamily::uploads, .scope = RequestScope::file_transfer};
  std::string upload_id;
  std::uint64_t offset = 0;
  std::string data_base64;
  friend bool operator==(const UploadPackageChunk&, const UploadPackageChunk&) = default;
};

struct UploadPackageCommit {
  static constexpr std::string_view method = "upload_package_commit";
  static constexpr std::string_view variant_name = "UploadPackageCommit";
  // Gated by the upload it commits: the target and origin its init gave.
  static constexpr RequestPolicy policy{
      .family = RequestFamily::uploads,
      .scope = RequestScope::file_transfer,
      .gate = {.right = AgentRight::file_write, .lock = ScreenLockRule::agents, .subject = GateSubject::upload}};
  std::string upload_id;
  friend bool operator==(const UploadPackageCommit&, const UploadPackageCommit&) = default;
};

}  // namespace tavo::proto::messages::req

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::messages::req::Hello> = FieldTable{
    required("client_id", &proto::messages::req::Hello::client_id),
    required("client_name", &proto::messages::req::Hello::client_name),
    required("client_platform", &proto::messages::req::Hello::client_platform),
    optional("security_pin", &proto::messages::req::Hello::security_pin).written_as_null_when_absent(),
    optional("account_token", &proto::messages::req::Hello::account_token).written_as_null_when_absent(),
    optional("account_user_id", &proto::messages::req::Hello::account_user_id),
    optional("pin_channel_binding_hex", &proto::messages::req::Hello::pin_channel_binding_hex),
    optional("reconnect_ticket", &proto::messages::req::Hello::reconnect_ticket),
    optional("controller_pubkey_hex", &proto::messages::req::Hello::controller_pubkey_hex),
    optional("controller_transcript_sig_hex", &proto::messages::req::Hello::controller_transcript_sig_hex),
    optional("trust_this_device", &proto::messages::req::Hello::trust_this_device),
    optional("account_lease", &proto::messages::req::Hello::account_lease),
    defaulted("interactive_auth", &proto::messages::req::Hello::interactive_auth, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SubmitAuth> = FieldTable{
    required("pin_channel_binding_hex", &proto::messages::req::SubmitAuth::pin_channel_binding_hex),
    optional("trust_this_device", &proto::messages::req::SubmitAuth::trust_this_device),
};

template <>
inline constexpr auto record_fields<proto::messages::req::StartTarget> = FieldTable{
    required("target_id", &proto::messages::req::StartTarget::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::StopTarget> = FieldTable{
    required("target_id", &proto::messages::req::StopTarget::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::CloneTarget> = FieldTable{
    required("target_id", &proto::messages::req::CloneTarget::target_id),
    optional("new_name", &proto::messages::req::CloneTarget::new_name).written_as_null_when_absent(),
};

template <>
inline constexpr auto record_fields<proto::messages::req::SubscribeStream> = FieldTable{
    required("target_id", &proto::messages::req::SubscribeStream::target_id),
    required("max_fps", &proto::messages::req::SubscribeStream::max_fps),
    defaulted("accepted_codecs", &proto::messages::req::SubscribeStream::accepted_codecs)
        .omitted_when_empty(),
};

template <>
inline constexpr auto record_fields<proto::messages::req::ListApps> = FieldTable{
    required("target_id", &proto::messages::req::ListApps::target_id),
};

template <>
inline constexpr auto record_fields<proto::messages::req::LaunchApp> = FieldTable{
    required("target_id", &proto::messages::req::LaunchApp::target_id),
    required("package_name", &proto::messages::req::LaunchApp::package_name),
    required("auto_start", &proto::messages::req::LaunchApp::auto_start),
    optional("orientation", &proto::messages::req::LaunchApp::orientation).written_as_null_when_absent(),
};

template <>
inline constexpr auto record_fields<proto::messages::req::EnsureAppReady> = FieldTable{
    required("target_id", &proto::messages::req::EnsureAppReady::target_id),
    required("package_name", &proto::messages::req::EnsureAppReady::package_name),
    optional("orientation", &proto::messages::req::EnsureAppReady::orientation)
        .written_as_null_when_absent(),
};

template <>
inline constexpr auto record_fields<proto::messages::req::UploadPackageInit> = FieldTable{
    required("upload_id", &proto::messages::req::UploadPackageInit::upload_id),
    required("target_id", &proto::messages::req::UploadPackageInit::target_id),
    required("file_name", &proto::messages::req::UploadPackageInit::file_name),
    required("total_bytes", &proto::messages::req::UploadPackageInit::total_bytes),
    required("sha256", &proto::messages::req::UploadPackageInit::sha256),
    required("auto_launch", &proto::messages::req::UploadPackageInit::auto_launch),
    optional("transfer_kind", &proto::messages::req::UploadPackageInit::transfer_kind)
        .written_as_null_when_absent(),
    optional("dest_dir", &proto::messages::req::UploadPackageInit::dest_dir).written_as_null_when_absent(),
    defaulted("mcp_origin", &proto::messages::req::UploadPackageInit::mcp_origin, false),
};

template <>
inline constexpr auto record_fields<proto::messages::req::UploadPackageChunk> = FieldTable{
    required("upload_id", &proto::messages::req::UploadPackageChunk::upload_id),
    required("offset", &proto::messages::req::UploadPackageChunk::offset),
    required("data_base64", &proto::messages::req::UploadPackageChunk::data_base64),
};

template <>
inline constexpr auto record_fields<proto::messages::req::UploadPackageCommit> = FieldTable{
    required("upload_id", &proto::messages::req::UploadPackageCommit::upload_id),
};

}  // namespace tavo::json
