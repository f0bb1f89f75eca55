// The cloud's signed documents and the replies that carry them arrive from the network.
// The first byte picks a record, the rest is its JSON. Every entry point must refuse
// hostile input cleanly and agree with the others; a document that reads is then checked
// (never accepted under a key other than the trusted one), re-signed with a test seed and
// must verify under its key inside its window unless a content step refuses it.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/value_tree.hpp"
#include "json/writer.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/official_relay_cert.hpp"
#include "proto/cloud/redacted_url.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/relay_update_manifest.hpp"
#include "proto/cloud/update_artifact.hpp"

namespace {

namespace cloud = tavo::proto::cloud;
using tavo::json::read_json;

constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

void check_at(bool ok, int line) {
  if (!ok) { std::fprintf(stderr, "check failed at line %d\n", line); std::abort(); }
}
#define check(ok) check_at((ok), __LINE__)

// Entries left out of a list carry their reader's error, which has a position only on
// the text entry points: the sources agree on which entries, not on those texts.
template <class T>
T comparable(T v) {
  return v;
}
void drop_texts(std::vector<cloud::SkippedEntry>& skipped) {
  for (auto& s : skipped) s.error.clear();
}
template <>
cloud::RelayNodesBody comparable(cloud::RelayNodesBody v) {
  drop_texts(v.nodes.skipped);
  return v;
}
template <>
cloud::RelaySessionTicket comparable(cloud::RelaySessionTicket v) {
  drop_texts(v.standby_candidates.skipped);
  return v;
}

// Reads T on every entry point; the text reader's result, or nothing.
template <class T>
std::optional<T> read_everywhere(std::string_view text) {
  const auto from_text = read_json<T>(text);
  if (!from_text) check(!from_text.error().empty());
  tavo::json::ReadOptions bytes_options;
  bytes_options.validate_utf8 = true;
  const auto from_bytes = read_json<T>(text, bytes_options);
  // Checking UTF-8 can only refuse more (in a list, it may leave out more entries); on
  // valid UTF-8 both read the same.
  if (from_bytes) check(from_text.has_value());
  if (tavo::is_valid_utf8(text)) {
    check(from_bytes.has_value() == from_text.has_value());
    if (from_bytes) check(*from_bytes == *from_text);
  }

  tavo::json::TextCursor cursor(text);
  tavo::json::ValueTree tree;
  if (tavo::json::read_value_tree(cursor, tree) && cursor.finish()) {
    const auto held = read_json<T>(tree.root());
    check(held.has_value() == from_text.has_value());
    if (held) check(comparable(*held) == comparable(*from_text));
  }
  if (!from_text) return std::nullopt;
  if (tavo::is_valid_utf8(text)) {
    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(text, ec);
    if (!ec) check(tavo::json::read_json_value<T>(document).has_value());
  }
  return *from_text;
}

template <class T, class Verify, class Sign>
void read_then_verify(std::string_view text, std::uint64_t issued, std::uint64_t expires, Verify verify, Sign sign) {
  auto doc = read_everywhere<T>(text);
  if (!doc) return;
  std::string written;
  tavo::json::write_record_text(written, *doc);
  const auto again = read_json<T>(written);
  check(again && *again == *doc);
  // A check never changes the document, whatever it answers.
  const T before = *doc;
  (void)verify(*doc, kKey, issued);
  (void)verify(*doc, std::string_view(text).substr(0, 64), expires);
  check(*doc == before);
  if (!sign(*doc)) return;
  (void)verify(*doc, kKey, issued);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      read_then_verify<tavo::proto::records::DeviceMeshLease>(
          text, 0, 0, [](const auto& d, std::string_view k, std::uint64_t now) { return cloud::verify_device_mesh_lease(d, k, now); },
          [](auto& d) {
            if (!cloud::sign_device_mesh_lease(d, kSeed)) return false;
            if (d.issued_at_ms < d.expires_at_ms) check(cloud::verify_device_mesh_lease(d, kKey, d.issued_at_ms).has_value());
            return true;
          });
      break;
    case 1:
      read_then_verify<cloud::OfficialRelayNodeCert>(
          text, 0, 0, [](const auto& d, std::string_view k, std::uint64_t now) { return cloud::OfficialRelayNodeCert::verify_with_authority_pubkey(d, k, now); },
          [](auto& d) {
            if (!cloud::OfficialRelayNodeCert::sign_with_secret_hex(d, kSeed)) return false;
            if (d.issued_at_ms < d.expires_at_ms)
              check(cloud::OfficialRelayNodeCert::verify_with_authority_pubkey(d, kKey, d.issued_at_ms).has_value());
            return true;
          });
      break;
    case 2:
      read_then_verify<cloud::SignedCloudEndpointDirective>(
          text, 0, 0,
          [](const auto& d, std::string_view k, std::uint64_t now) {
            return cloud::SignedCloudEndpointDirective::verify_with_authority_pubkey(d, k, now, true);
          },
          [](auto& d) { return cloud::SignedCloudEndpointDirective::sign_with_secret_hex(d, kSeed).has_value(); });
      break;
    case 3:
      read_then_verify<cloud::SignedClientOtaArtifact>(
          text, 0, 0,
          [](const auto& d, std::string_view k, std::uint64_t now) {
            return cloud::SignedClientOtaArtifact::verify_with_authority_pubkey(d, k, now, true);
          },
          [](auto& d) {
            (void)cloud::SignedClientOtaArtifact::is_ui_compatible_with_client(d, d.version, d.required_ipc_abi);
            return cloud::SignedClientOtaArtifact::sign_with_secret_hex(d, kSeed).has_value();
          });
      break;
    case 4:
      read_then_verify<cloud::SignedRelayUpdateManifest>(
          text, 0, 0,
          [](const auto& d, std::string_view k, std::uint64_t now) {
            return cloud::SignedRelayUpdateManifest::verify_with_authority_pubkey(d, k, now);
          },
          [](auto& d) { return cloud::SignedRelayUpdateManifest::sign_with_secret_hex(d, kSeed).has_value(); });
      break;
    case 5:
      if (auto body = read_everywhere<cloud::RelayNodesBody>(text)) {
        for (const auto& cert : body->nodes.entries)
          (void)cloud::OfficialRelayNodeCert::verify_with_authority_pubkey(cert, kKey, cert.issued_at_ms);
        for (const auto& skipped : body->nodes.skipped) check(!skipped.error.empty());
      }
      break;
    case 6:
      if (auto ticket = read_everywhere<cloud::RelaySessionTicket>(text)) {
        const std::string url = cloud::RelaySessionTicket::controller_ws_url(*ticket);
        // The token never adds a query parameter or a fragment of its own.
        check(url.size() >= ticket->relay_ws_url.size() &&
              url.find('#', ticket->relay_ws_url.size()) == std::string::npos &&
              url.find('&', url.rfind("token=")) == std::string::npos);
        (void)cloud::redacted_url(url);
      }
      break;
    default:
      (void)read_everywhere<cloud::ClientOtaManifestResponse>(text);
      break;
  }
  return 0;
}
