// Differential test against a peer reader: the serde peer (tests/support/serde_oracle)
// reads the same generated and mutated cloud record texts on each of the four entry
// points into the same records, or fails with the same text and position. Lists read
// entry by entry are read so by the peer too, and both name the entries left out. Cases
// where the rules differ on purpose are not compared: the float text, and a nesting depth
// that only one side counts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <string>
#include <vector>

#include "proto/cloud/account_records.hpp"
#include "proto/cloud/cloud_cases.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/relay_update_manifest.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "proto/cloud/update_artifact.hpp"
#include "proto/records/device_mesh_lease.hpp"
#include "proto/records/relay_transport_caps.hpp"
#include "support/serde_oracle/oracle.hpp"

namespace tavo::proto::cloud {
namespace {

const std::vector<std::string> kOracleValues = {
    "null", "true", "-1", "65536", "1.5", "1e400", "\"s\"", "[]", "{}", "18446744073709551616",
    "4294967296", "\"\\ud800\"", "\"a\\u0000\\t\\\"\"", "[1,", "{\"a\":1,\"a\":2}", "{\"full\":null}",
    "\"linux_server\"", "-0", "1e2", "255", "\"temporary\"", "{\"linux_server\":1}"};

std::string left_out(const std::vector<SkippedEntry>& skipped) {
  std::string out;
  for (const auto& entry : skipped) out += (out.empty() ? " skipped " : ",") + std::to_string(entry.index);
  return out;
}

// The entries a record's entry-by-entry list left out, as the peer prints them.
template <class T>
std::string left_out_of(const T&) {
  return "";
}
std::string left_out_of(const RelayNodesBody& body) { return left_out(body.nodes.skipped); }
std::string left_out_of(const RelaySessionTicket& ticket) { return left_out(ticket.standby_candidates.skipped); }

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "OK" + left_out_of(*r) : "ERR " + r.error();
}

// Ours on one entry point, as the peer prints it.
template <class T>
std::string read_on(std::string_view entry, const std::string& text) {
  if (entry == "reply") return outcome(read_cloud_reply<T>(text));
  if (entry == "text") return outcome(read_cloud_text<T>(text));
  if (entry == "held") return outcome(cases::read_held<T>(text));
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return "PARSE";  // the two parsers word syntax errors of a whole value differently
  return outcome(read_cloud_value<T>(value));
}

template <class T>
void expect_agreement(std::string_view record, const std::vector<std::string>& seeds) {
  std::string why;
  if (!tavo::test::serde_oracle_available(why)) GTEST_SKIP() << why;
  const auto all = tavo::test::serde_oracle_mutants(seeds, kOracleValues);
  // A parsed value is well-formed JSON by the time a record is read from it.
  std::vector<std::string> parsed;
  for (const auto& text : all) {
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    if (!ec) parsed.push_back(text);
  }
  for (std::string_view entry : {"reply", "text", "held", "value"}) {
    SCOPED_TRACE(entry);
    tavo::test::expect_agreement_with_serde_oracle(
        entry == "value" ? parsed : all, "cloud:" + std::string(record) + ":" + std::string(entry),
        [&](const std::string& text) { return read_on<T>(entry, text); },
        [&](const std::string& ours, const std::string& theirs) {
          // Boost.JSON parses 1e400 as infinity where serde refuses the document.
          if (entry == "value" && theirs.find("number out of range") != std::string::npos) return true;
          return ours == "PARSE" || ours.find("recursion limit") != std::string::npos ||
                 theirs.find("recursion limit") != std::string::npos ||
                 // The engine names a non-string key in the one-key object form of a name.
                 (ours.starts_with("ERR key must be a string") && theirs.starts_with("ERR expected value"));
        });
  }
}

TEST(CloudReaderOracle, MeshNodeSummary) {
  MeshNodeSummary n;
  n.device_id = "d";
  n.node_kind = records::RemoteNodeKind::WindowsDesktop;
  n.apk_flavor = records::AndroidApkFlavor::Controller;
  n.public_key_hex = "ab";
  n.lan_addrs = {"1.2.3.4:5"};
  n.targets.resize(1);
  n.trp_port = 5;
  n.last_seen_ms = 7;
  const std::string full = write_mesh_node_summary(n);
  expect_agreement<MeshNodeSummary>(
      "MeshNodeSummary",
      {full,
       R"({"last_seen_ms":1,"requires_pin":true,"trp_port":0,"online":false,"node_kind":{"android_device":null},"os_platform":"o","display_name":"n","user_id":"u","device_id":"d","x":[{"y":[]}]})",
       R"(["d","u","n","o","linux_server",null,null,true,1,[],["a"],false,[],9])",
       R"(["d","u","n","o","linux_server"])", "{}", "[]"});
}

TEST(CloudReaderOracle, MeshDeviceRegistration) {
  MeshDeviceRegistration r;
  r.device_id = "d";
  r.apk_flavor = records::AndroidApkFlavor::Full;
  r.targets.resize(1);
  expect_agreement<MeshDeviceRegistration>(
      "MeshDeviceRegistration",
      {write_mesh_device_registration(r),
       R"({"requires_pin":false,"trp_port":0,"node_kind":"linux_server","os_platform":"l","display_name":"d","device_id":"x"})",
       R"(["x","d","ios","android_device",null,"k",9,[],[],true])"});
}

TEST(CloudReaderOracle, SelfHostedRelayNode) {
  expect_agreement<SelfHostedRelayNode>(
      "SelfHostedRelayNode",
      {R"({"id":"sh-1","name":"n","ws_url":"ws://h:1","access_token":null})",
       R"({"id":"sh-1","name":"n","ws_url":"ws://h:1","access_token":"k","server_pubkey_hex":"ab"})",
       R"(["i","n","u",null,"p"])", R"(["i","n","u"])"});
}

TEST(CloudReaderOracle, SelfHostedPeersResponse) {
  expect_agreement<SelfHostedPeersResponse>(
      "SelfHostedPeersResponse",
      {R"({"peers":[{"device_id":"d","peer_code":"123456789","display_name":"n","os_platform":"o","node_kind":"linux_desktop","apk_flavor":"agent","online":true,"trp_port":1,"lan_addrs":["a"],"wan_addrs":[],"requires_pin":false,"targets":[],"last_seen_ms":3,"user_id":"x"}]})",
       R"({"peers":[["d","1","n","o","linux_desktop",null,true,1,[],[],false,[],3]]})", R"({"peers":[]})", "[[]]"});
}

constexpr std::string_view kOracleLease =
    R"({"lease_id":"l","user_id":"u","email":"e","device_id":"d","node_kind":"android_device","display_name":"n","os_platform":"ios","public_key_hex":"k","policy":{"b":[1,{"c":null}]},"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";

TEST(CloudReaderOracle, AccountResponses) {
  const std::string lease(kOracleLease);
  expect_agreement<CloudLoginResponse>(
      "CloudLoginResponse",
      {R"({"user_id":"u","email":"e","display_name":"d","avatar":"a","access_token":"t","refresh_token":"r","policy":{"x":1},"lease":)" +
           lease + "}",
       R"({"lease":)" + lease + R"(,"policy":null,"access_token":"t","display_name":"d","email":"e","user_id":"u"})",
       R"(["u","e","d","","t","",[],)" + lease + "]", R"(["u","e","d","","t"])"});
  expect_agreement<CloudUserProfileResponse>(
      "CloudUserProfileResponse",
      {R"({"user_id":"u","email":"e","display_name":"d","avatar":"","updated_at_ms":5})", R"(["u","e","d"])"});
  expect_agreement<CloudForgotPasswordResponse>("CloudForgotPasswordResponse",
                                                {R"({"ok":true,"cooldown_secs":60})", "[false,1]"});
  expect_agreement<CloudPolicyRefreshResponse>(
      "CloudPolicyRefreshResponse", {R"({"user_id":"u","policy":{"a":[]},"lease":)" + lease + "}",
                                     R"(["u","n","a",{},)" + lease + "]"});
}

TEST(CloudReaderOracle, ChangelogFeedbackAndProviders) {
  expect_agreement<std::vector<PublicOAuthProviderBrief>>(
      "PublicOAuthProviderBriefList",
      {R"([{"provider_code":"p","display_name":"P","icon_url":"i"},["q","Q"]])", "[]", R"([{"provider_code":"p"}])"});
  expect_agreement<ItemsReply<PublicChangelogEntry>>(
      "ChangelogWrap",
      {R"({"items":[{"version":"v","date":"d","product":"p","title_zh":"z","title_en":"e","items_zh":["a"],"items_en":[]}]})",
       R"({"items":[["v","d","p","z","e"]],"page":{"n":1}})", "{}", "[]"});
  expect_agreement<ItemsReply<CloudFeedbackStatusItem>>(
      "FeedbackWrap",
      {R"({"items":[{"feedback_id":"f","product":"p","category":"c","description_excerpt":"d","status":"s","screenshot_count":1,"created_at_ms":2,"replies":[{"reply_id":"r","responder_name":"n","body_text":"b","created_at_ms":3}]}]})",
       R"({"items":[["f","p","c","d","s",0,1]]})"});
  expect_agreement<CloudFeedbackSubmitResponse>(
      "CloudFeedbackSubmitResponse", {R"({"feedback_id":"f","lookup_token":"t","created_at_ms":1})", R"(["f","t",1])"});
  expect_agreement<CloudFeedbackSubmitRequest>(
      "CloudFeedbackSubmitRequest",
      {R"({"product":"p","category":"c","title":"t","description":"d","app_version":"1","system_info":{"os_platform":"ios","memory_gb":4,"screen_info":null},"contact_email":null,"screenshots":[{"file_name":"f","content_type":"c","data_base64":"AA=="}],"diagnostic_log":"l","consented_fields":["x"]})",
       R"({"description":"d","product":"p"})", R"(["p","c","t","d",null,{},null,[["f","c","d"]]])"});
}

TEST(CloudReaderOracle, AnnouncementsAndObservedAddress) {
  const std::string item =
      R"({"id":"a","slug":"s","kind":"k","product_scope":"p","title_zh":"z","title_en":"e","summary_zh":"","summary_en":"",)"
      R"("body_text_zh":"","body_text_en":"","body_html_zh":"","body_html_en":"","poster_image_url":"","target_url":"",)"
      R"("canonical_web_url":"","popup_on_launch":true,"pinned":false,"published_at_ms":5,"published_date":"d"})";
  expect_agreement<ItemsReply<ClientAnnouncementItem>>(
      "AnnouncementEnvelope", {R"({"items":[)" + item + "]}", R"({"items":[{"slug":"s","id":"a"},["b","t",""]],"next":null})",
                               R"([[["a","s","k","p","","","","","","","","","","","",false,true,1,""]]])", "{}", "[]"});
  expect_agreement<WhoAmIBody>("WhoAmIBody", {R"({"observed_ip":"203.0.113.5"})", R"(["::1"])", "{}", "[]"});
}

constexpr std::string_view kOracleCert =
    R"({"node_id":"n","display_name":"d","region":"r","ws_url":"wss://r","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";

// The signed documents and the records around them: leases, relay certificates and their
// list, relay sessions and capabilities, endpoint directives, update artifacts and
// manifests.
TEST(CloudReaderOracle, LeasesAndRelayRecords) {
  const std::string cert(kOracleCert);
  expect_agreement<records::DeviceMeshLease>(
      "DeviceMeshLease",
      {std::string(kOracleLease),
       R"({"signature_hex":"s","expires_at_ms":2,"issued_at_ms":1,"policy":null,"public_key_hex":"k","os_platform":"o","display_name":"n","apk_flavor":{"agent":null},"node_kind":"windows_desktop","device_id":"d","email":"e","user_id":"u","lease_id":"l"})",
       R"(["l","u","e","d","linux_server",null,"n","o","k",[1,2],1,2,"s"])", R"(["l","u","e","d","linux_server"])"});
  expect_agreement<OfficialRelayNodeCert>("OfficialRelayNodeCert",
                                          {cert, R"(["n","d","r","u","k",1,2,"s"])", R"(["n","d","r","u","k",1,2])"});
  // A certificate that does not read is left out of the list with its index.
  expect_agreement<RelayNodesBody>(
      "RelayNodesBody",
      {R"({"authority_pubkey_hex":"a","nodes":[)" + cert + "," + cert + "]}",
       R"({"nodes":[{"node_id":"n"},)" + cert + R"(,["n","d","r","u","k",1,2,"s"],7],"authority_pubkey_hex":"a"})",
       R"(["a",[]])", R"(["a"])"});
  expect_agreement<RelaySessionTicket>(
      "RelaySessionTicket",
      {R"({"session_id":"s","target_device_id":"t","relay_ws_url":"wss://r/v1/relay/s","controller_token":"c","host_token":"h","policy":{"k":[1]},"created_at_ms":1,"relay_node_id":"n","official_verified":true,"standby_candidates":[)" +
           cert + R"(,{"node_id":1}]})",
       R"({"created_at_ms":1,"policy":null,"host_token":"h","controller_token":"c","relay_ws_url":"u","target_device_id":"t","session_id":"s"})",
       R"(["s","t","u","c","h",{},1,null,false,[)" + cert + "]]", R"(["s","t","u","c","h",{}])"});
  expect_agreement<records::RelayTransportCapabilities>(
      "RelayTransportCapabilities",
      {R"({"protocol_version":1,"max_parallel_lanes":255,"supports_raw_stream":true,"supports_udp_fast":false,"supports_diag_speedtest":true,"socket_buf_mb":4,"effective_session_kbps":null})",
       R"({"socket_buf_mb":4,"supports_diag_speedtest":true,"supports_udp_fast":false,"supports_raw_stream":true,"max_parallel_lanes":2,"protocol_version":1,"effective_session_kbps":900})",
       R"([1,2,true,true,false,4,7])", R"([1,2,true,true,false,4])"});
  expect_agreement<SignedCloudEndpointDirective>(
      "SignedCloudEndpointDirective",
      {R"({"primary_cloud_base_url":"https://a","fallback_cloud_base_urls":["https://b","http://c"],"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})",
       R"({"signature_hex":"s","expires_at_ms":2,"issued_at_ms":1,"primary_cloud_base_url":"https://a"})",
       R"(["https://a",[],1,2,"s"])", R"(["https://a",[]])"});
}

constexpr std::string_view kOracleArtifact =
    R"({"id":"i","product":"p","kind":"ui_bundle","platform":"ios","channel":"stable","version":"1.2.3","baseline_semver":"1.2.0","required_ipc_abi":3,"min_native_version":"0.1","download_url":"https://d","sha256_hex":"h","file_size_bytes":9,"enabled":false,"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";

TEST(CloudReaderOracle, UpdateArtifactsAndManifests) {
  const std::string artifact(kOracleArtifact);
  expect_agreement<SignedClientOtaArtifact>(
      "SignedClientOtaArtifact",
      {artifact,
       R"({"signature_hex":"s","expires_at_ms":2,"issued_at_ms":1,"file_size_bytes":9,"sha256_hex":"h","download_url":"u","required_ipc_abi":3,"baseline_semver":"b","version":"v","channel":"c","platform":"p","kind":{"core_patch":null},"product":"p","id":"i"})",
       R"(["i","p","core_patch","ios","c","v","b",3,"","u","h",9,true,1,2,"s"])", R"(["i","p","ui_bundle","ios","c","v","b",3])"});
  expect_agreement<ClientOtaManifestResponse>(
      "ClientOtaManifestResponse",
      {R"({"product":"p","platform_slot":"ios","authority_pubkey_hex":"a","recommended_action":"ui_hot","is_major_baseline_update":true,"ui_bundle":)" +
           artifact +
           R"(,"core_patch":null,"latest_full_version":"2.0","latest_full_url":"https://f","latest_full_sha256":"h","latest_full_size_bytes":7,"latest_full_file_name":"f.ipa","target_changelog":{"version":"v","date":"d","product":"p","title_zh":"z","title_en":"e"}})",
       R"({"recommended_action":"","authority_pubkey_hex":"a","platform_slot":"ios","product":"p","target_changelog":null})",
       R"(["p","ios","a","none",false,null,)" + artifact + "]", R"(["p","ios","a"])", "{}"});
  expect_agreement<SignedRelayUpdateManifest>(
      "SignedRelayUpdateManifest",
      {R"({"product":"p","platform":"linux","version":"1.0","sha256_hex":"h","binary_size_bytes":5,"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})",
       R"(["p","linux","1.0","h",5,1,2,"s"])", R"(["p","linux","1.0","h",5])"});
}

TEST(CloudReaderOracle, QrSingleSignOnAndEnrolment) {
  const std::string login =
      R"({"user_id":"u","email":"e","display_name":"d","access_token":"t","policy":{},"lease":)" + std::string(kOracleLease) + "}";
  expect_agreement<CloudQrCreateResponse>("CloudQrCreateResponse",
                                          {R"({"qr_id":"q","secret":"s","expires_at_ms":1})", R"(["q","s",1])"});
  expect_agreement<CloudQrStatusResponse>(
      "CloudQrStatusResponse",
      {R"({"status":"confirmed","scanner_email":"a","scanner_name":null,"trust_mode":"temporary","idle_timeout_mins":5,"login":)" +
           login + "}",
       R"({"status":"pending","trust_mode":{"trusted":null}})", R"(["pending"])", "[]"});
  expect_agreement<CloudAppSsoStartResponse>(
      "CloudAppSsoStartResponse",
      {R"({"ticket_id":"t","verification_code":"v","authorize_url":"u","control_origin":"o","expires_at_ms":1,"oauth_providers":[{"provider_code":"p","display_name":"P"}]})",
       R"(["t","v","u","o",1])"});
  expect_agreement<CloudAppSsoPollResponse>(
      "CloudAppSsoPollResponse",
      {R"({"status":"approved","approved_email":"a","trust_mode":"trusted","idle_timeout_mins":30,"login":)" + login + "}",
       R"({"status":"pending"})"});
  expect_agreement<CloudDeviceEnrollCreateResponse>(
      "CloudDeviceEnrollCreateResponse",
      {R"({"enroll_token":"t","expires_at_ms":1,"preset_name":"p","allow_mcp":true})", R"(["t",1])"});
  expect_agreement<CloudDeviceEnrollRedeemResponse>(
      "CloudDeviceEnrollRedeemResponse",
      {R"({"login":)" + login + R"(,"preset_name":"p","allow_mcp":true})", "[" + login + "]", R"({"allow_mcp":false})"});
}

}  // namespace
}  // namespace tavo::proto::cloud
