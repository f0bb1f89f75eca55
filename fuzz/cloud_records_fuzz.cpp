// Cloud records arrive as reply bytes, signalling texts, held-back payloads and parsed
// page values: every entry point must refuse hostile input cleanly, the entry points must
// agree on what they accept, and what is accepted must survive a write and a second read.
// The first byte picks the record; node lists also check that an entry left out never
// costs the entries around it.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/value_tree.hpp"
#include "proto/cloud/account_records.hpp"
#include "proto/cloud/feedback_records.hpp"
#include "proto/cloud/release_records.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "proto/cloud/sign_in_records.hpp"

namespace {

using namespace tavo::proto::cloud;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip(const T& record) {
  if constexpr (tavo::json::FieldRecord<T>) {
    const auto again = read_cloud_text<T>(write_cloud_json(record));
    check(again && *again == record);
  }
}

template <class T>
void fuzz_record(std::string_view text) {
  const auto from_text = read_cloud_text<T>(text);
  if (!from_text) check(!from_text.error().empty());
  const auto from_reply = read_cloud_reply<T>(text);
  if (tavo::is_valid_utf8(text)) check(from_reply.has_value() == from_text.has_value());
  if (from_reply) check(from_text && *from_reply == *from_text);

  tavo::json::TextCursor cursor(text);
  tavo::json::ValueTree tree;
  if (tavo::json::read_value_tree(cursor, tree) && cursor.finish()) {
    const auto held = read_cloud_held<T>(tree.root());
    check(held.has_value() == from_text.has_value());
    if (held) check(*held == *from_text);
  }

  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec);
  if (!ec) {
    // Sorted keys and a repeated key's last value may accept what the text refuses.
    const auto parsed = read_cloud_value<T>(document);
    if (parsed) round_trip(*parsed);
  }
  if (from_text) round_trip(*from_text);
}

void fuzz_node_list(std::string_view text) {
  const auto list = read_mesh_node_list_text(text);
  if (!list) return;
  for (std::size_t k = 1; k < list->skipped.size(); ++k) check(list->skipped[k - 1].index < list->skipped[k].index);
  // What was kept reads again whole, without anything left out.
  const auto again = read_mesh_node_list_text(write_mesh_node_list(list->entries));
  check(again && again->entries == list->entries && again->skipped.empty());
  tavo::json::TextCursor cursor(text);
  tavo::json::ValueTree tree;
  if (tavo::json::read_value_tree(cursor, tree) && cursor.finish()) {
    const auto held = read_mesh_node_list_held(tree.root());
    check(held && held->entries == list->entries && held->skipped.size() == list->skipped.size());
  }
}

void fuzz_peer_entries(std::string_view text) {
  const auto read = read_self_hosted_peer_entries_reply(text);
  if (!read) {
    check(!read.error().empty());
    return;
  }
  const auto& list = read->peers;
  for (std::size_t k = 1; k < list.skipped.size(); ++k) check(list.skipped[k - 1].index < list.skipped[k].index);
  // A whole reply reads the same entry by entry; what was kept reads again whole.
  if (const auto whole = read_self_hosted_peers_reply(text)) check(list.skipped.empty() && whole->peers == list.entries);
  SelfHostedPeersResponse kept{list.entries};
  const auto again = read_self_hosted_peers_reply(write_cloud_json(kept));
  check(again && again->peers == list.entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 20) {
    case 0: fuzz_record<MeshNodeSummary>(text); break;
    case 1: fuzz_node_list(text); break;
    case 2: fuzz_record<MeshDeviceRegistration>(text); break;
    case 3: fuzz_record<SelfHostedRelayNode>(text); break;
    case 4:
      fuzz_record<SelfHostedPeersResponse>(text);
      fuzz_peer_entries(text);
      break;
    case 5: fuzz_record<CloudLoginResponse>(text); break;
    case 6: fuzz_record<CloudUserProfileResponse>(text); break;
    case 7: fuzz_record<CloudPolicyRefreshResponse>(text); break;
    case 8: fuzz_record<CloudFeedbackSubmitRequest>(text); break;
    case 9: fuzz_record<CloudFeedbackStatusItem>(text); break;
    case 10: fuzz_record<ItemsReply<PublicChangelogEntry>>(text); break;
    case 11: fuzz_record<CloudQrStatusResponse>(text); break;
    case 12: fuzz_record<CloudAppSsoStartResponse>(text); break;
    case 13: fuzz_record<CloudAppSsoPollResponse>(text); break;
    case 14: fuzz_record<CloudDeviceEnrollCreateResponse>(text); break;
    case 15: fuzz_record<CloudForgotPasswordResponse>(text); break;
    case 16: fuzz_record<ItemsReply<ClientAnnouncementItem>>(text); break;
    case 17: fuzz_record<WhoAmIBody>(text); break;
    case 18: fuzz_record<LatestDto>(text); break;
    default: fuzz_record<CloudDeviceEnrollRedeemResponse>(text); break;
  }
  return 0;
}
