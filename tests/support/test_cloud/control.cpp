/*
 * Turns one control request into calls on the TestCloud and answers with a status and JSON text. A
 * request enters through handle, which runs dispatch; that splits the target into path and query,
 * then tries method and path pairs in turn until one matches. Small converters translate between
 * JSON and the cloud's own types, and throw when the input does not fit. Those exceptions end in
 * handle as a 400, while a lookup that finds nothing returns its 404 directly. No state is kept
 * here between requests.
 */
#include "support/test_cloud/control.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/sign_in_records.hpp"
#include "support/test_cloud/cloud_state.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test::control {
namespace {

namespace bj = boost::json;

// Sizes the output at four characters for every started group of three bytes: 4 bytes give 4 * ((4
// + 2) / 3) = 8 characters. OpenSSL also writes a NUL after the text, which lands on the string's
// own terminator and is not in the returned count.
std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes whole groups of four characters, then cuts off the bytes that stand for padding. For
// "TWE=" the buffer holds 3 bytes, OpenSSL reports 3, and the one '=' brings the size down to 2,
// giving "Ma".
std::string base64_decode(std::string_view text) {
  // The buffer size below is exact only for a length that is a multiple of four.
  if (text.size() % 4 != 0) throw std::runtime_error("body_base64 is not base64");
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("body_base64 is not base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// Takes the result of if_contains, so a null pointer means the key was absent and gives no
// headers. Pairs in an array keep their order and allow the same name twice, which a JSON object
// would not.
std::vector<CloudHeader> headers_of(const bj::value* v) {
  std::vector<CloudHeader> out;
  if (v == nullptr) return out;
  for (const auto& pair : v->as_array()) {
    const auto& a = pair.as_array();
    if (a.size() != 2) throw std::runtime_error("a header is [name, value]");
    out.push_back({std::string(a.at(0).as_string()), std::string(a.at(1).as_string())});
  }
  return out;
}

// The fallback serves only an absent key. A value that is present but does not fit, such as -1,
// 1.5 or a string, makes to_number throw.
std::uint64_t uint_of(const bj::object& o, std::string_view key, std::uint64_t fallback) {
  const auto* v = o.if_contains(key);
  return v == nullptr ? fallback : v->to_number<std::uint64_t>();
}

// Builds a scripted reply in which every key is optional; {} gives status 200 with no headers and
// an empty padding request.
ScriptedReply reply_of(const bj::object& o) {
  ScriptedReply r;
  r.status = static_cast<unsigned>(uint_of(o, "status", 200));
  if (const auto* v = o.if_contains("reason")) r.reason = std::string(v->as_string());
  r.headers = headers_of(o.if_contains("headers"));
  if (const auto* v = o.if_contains("body")) r.body = std::string(v->as_string());
  // Read after "body", so the base64 form wins when both are given.
  if (const auto* v = o.if_contains("body_base64")) r.body = base64_decode(v->as_string());
  const std::uint64_t pad = uint_of(o, "pad_to", 0);
  // Checked before the append, so an oversized request fails without allocating the padding.
  // Exactly 64 MiB, 67108864 bytes, is still accepted.
  if (pad > 64ULL * 1024 * 1024) throw std::runtime_error("pad_to is over 64 MiB");
  // Pads whichever body was chosen above: 5 bytes with "pad_to" 8 gain three spaces, and a body
  // already that long stays as it is.
  if (r.body.size() < pad) r.body.append(pad - r.body.size(), ' ');
  if (const auto* v = o.if_contains("content_length")) r.content_length = v->as_bool();
  r.delay = std::chrono::milliseconds(uint_of(o, "delay_ms", 0));
  r.trickle_bytes = uint_of(o, "trickle_bytes", 0);
  r.trickle_interval = std::chrono::milliseconds(uint_of(o, "trickle_interval_ms", 0));
  // Assigned only when the key is there, so an explicit 0 is passed on while an absent key leaves
  // the member at its default.
  if (o.contains("close_after")) r.close_after = uint_of(o, "close_after", 0);
  return r;
}

bj::value request_json(const RecordedRequest& r) {
  bj::array headers;
  for (const auto& h : r.headers) headers.push_back(bj::array{bj::string(h.name), bj::string(h.value)});
  bj::object o;
  o["connection"] = r.connection;
  o["tls"] = r.tls;
  o["alpn"] = r.alpn;
  o["method"] = r.method;
  o["target"] = r.target;
  o["headers"] = std::move(headers);
  // Base64 carries any bytes, so this form is always present. The readable copy is added only for
  // valid UTF-8, since JSON text cannot hold other bytes faithfully.
  o["body_base64"] = base64_encode(r.body);
  if (is_valid_utf8(r.body)) o["body"] = r.body;
  o["scripted"] = r.scripted;
  return o;
}

// Goes through the serializer so that quotes or control characters in an exception's text are
// escaped.
std::string error(std::string_view text) { return bj::serialize(bj::object{{"error", text}}); }

// Names must match exactly, including case; anything else throws and becomes a 400.
SignalHostility hostility_of(std::string_view mode) {
  if (mode == "never_upgrade") return SignalHostility::NeverUpgrade;
  if (mode == "oversized_frame") return SignalHostility::OversizedFrame;
  if (mode == "broken_framing") return SignalHostility::BrokenFraming;
  if (mode == "flood") return SignalHostility::Flood;
  if (mode == "silence") return SignalHostility::Silence;
  throw std::runtime_error("unknown mode " + std::string(mode));
}

std::pair<unsigned, std::string> dispatch(TestCloud& cloud, const std::string& method, const std::string& target,
                                          const std::string& body) {
  // Without a '?' find returns npos and substr takes the whole target.
  // "/signal/record?device_id=D" splits into "/signal/record" and "device_id=D". Both views point
  // into target and copy nothing.
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  const std::string_view query =
      target.find('?') == std::string::npos ? std::string_view() : std::string_view(target).substr(target.find('?') + 1);
  const auto is = [&](std::string_view m, std::string_view p) { return method == m && path == p; };
  // Parsing waits until a route asks for it, so routes that take no body work with an empty one.
  // Text that is not JSON, or not an object, throws.
  const auto object = [&]() -> bj::object { return bj::parse(body).as_object(); };

  if (is("GET", "/state")) {
    return {200, bj::serialize(bj::object{
                     {"base_url", cloud.base_url()},
                     {"plain_base_url", cloud.plain_port() != 0 ? cloud.plain_base_url() : std::string()},
                     {"https_port", cloud.https_port()},
                     {"plain_port", cloud.plain_port()},
                     {"authority_pubkey_hex", cloud.authority_pubkey_hex()},
                     {"tls_handshakes", cloud.tls_handshakes()},
                     {"tls_connections", cloud.tls_connections()},
                     {"plain_connections", cloud.plain_connections()},
                     {"now_ms", cloud.now_ms()},
                 })};
  }
  if (is("GET", "/requests")) {
    bj::array list;
    for (const auto& r : cloud.requests()) list.push_back(request_json(r));
    return {200, bj::serialize(bj::object{{"requests", std::move(list)}})};
  }
  if (is("POST", "/requests/clear")) {
    cloud.clear_record();
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/script")) {
    const bj::object o = object();
    // All replies are converted before any is queued, so one bad entry leaves the script
    // untouched.
    std::vector<ScriptedReply> replies;
    for (const auto& v : o.at("replies").as_array()) replies.push_back(reply_of(v.as_object()));
    cloud.script(std::string(o.at("route").as_string()), replies);
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/scripts/clear")) {
    cloud.clear_scripts();
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/accounts")) {
    const bj::object o = object();
    const std::string id = cloud.add_account(std::string(o.at("email").as_string()),
                                             std::string(o.at("password").as_string()),
                                             std::string(o.at("display_name").as_string()));
    return {200, bj::serialize(bj::object{{"user_id", id}})};
  }
  if (is("POST", "/sign-in-device")) {
    const bj::object o = object();
    // The device's fields are those of a QR create request.
    auto d = proto::cloud::read_cloud_value<proto::cloud::CloudQrCreateRequest>(o.at("device"));
    if (!d) throw std::runtime_error("device: " + d.error());
    // Filled by position, so the order here has to follow the members of TestDevice.
    const TestDevice device{d->device_id, d->device_name, d->os_platform, d->node_kind, d->apk_flavor,
                            d->public_key_hex};
    return {200, proto::cloud::write_cloud_json(cloud.sign_in_device(std::string(o.at("email").as_string()), device))};
  }
  if (is("POST", "/release")) {
    const bj::object o = object();
    cloud.set_release(std::string(o.at("product").as_string()), std::string(o.at("platform").as_string()),
                      bj::serialize(o.at("release")));
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/changelogs")) {
    const bj::object o = object();
    std::vector<proto::cloud::PublicChangelogEntry> entries;
    for (const auto& v : o.at("items").as_array()) {
      auto entry = proto::cloud::read_cloud_value<proto::cloud::PublicChangelogEntry>(v);
      if (!entry) throw std::runtime_error("items: " + entry.error());
      entries.push_back(std::move(*entry));
    }
    cloud.set_changelogs(std::string(o.at("product").as_string()), std::move(entries));
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/mesh-devices")) {
    const bj::object o = object();
    std::vector<proto::cloud::MeshDeviceRegistration> devices;
    for (const auto& v : o.at("devices").as_array()) {
      // The reader takes text, so each parsed element is serialized again for it.
      auto r = proto::cloud::read_mesh_device_registration_text(bj::serialize(v));
      // The number of devices accepted so far is also the zero-based index of the failing one: if
      // the third is bad, the message says devices[2].
      if (!r) throw std::runtime_error("devices[" + std::to_string(devices.size()) + "]: " + r.error());
      devices.push_back(std::move(*r));
    }
    const auto* online = o.if_contains("online");
    const std::size_t count = cloud.add_mesh_devices(std::string(o.at("email").as_string()), devices,
                                                     online == nullptr || online->as_bool());
    return {200, bj::serialize(bj::object{{"device_count", count}})};
  }
  if (is("POST", "/policy")) {
    const bj::object o = object();
    cloud.set_policy(std::string(o.at("email").as_string()), bj::serialize(o.at("policy")));
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/next-qr")) {
    const bj::object o = object();
    cloud.set_next_qr(std::string(o.at("qr_id").as_string()), std::string(o.at("secret").as_string()));
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/clock")) {
    const bj::object o = object();
    // Read as a signed number, and a fraction is refused. The answer below carries the clock after
    // the step, so the caller needs no second request.
    cloud.advance_clock(std::chrono::milliseconds(o.at("advance_ms").to_number<std::int64_t>()));
    return {200, bj::serialize(bj::object{{"now_ms", cloud.now_ms()}})};
  }
  if (is("POST", "/signal/push")) {
    const bj::object o = object();
    auto envelope = proto::cloud::SignalEnvelope::deserialize(bj::serialize(o.at("message")));
    if (!envelope) throw std::runtime_error("message: " + envelope.error());
    // An unreadable message has already thrown and ends as a 400; this 404 means the message was
    // fine but the push found no session.
    if (!cloud.push_signal(std::string(o.at("device_id").as_string()), *envelope)) return {404, error("no session")};
    return {200, R"({"ok":true})"};
  }
  if (is("POST", "/signal/hostility")) {
    const bj::object o = object();
    // Decoded before either branch, so an unknown mode changes nothing.
    const auto mode = hostility_of(o.at("mode").as_string());
    if (const auto* device = o.if_contains("device_id")) {
      if (!cloud.make_signal_hostile(std::string(device->as_string()), mode)) return {404, error("no session")};
    } else {
      cloud.queue_signal_hostility(mode);
    }
    return {200, R"({"ok":true})"};
  }
  if (is("GET", "/signal/record")) {
    // A missing device_id is not an error here: the lookup goes ahead with an empty id and the
    // answer is still 200.
    const auto device = cloud::query_value(query, "device_id").value_or("");
    const SignalRecord r = cloud.signal_record(device);
    bj::array messages;
    for (const auto& m : r.messages) messages.emplace_back(m);
    return {200, bj::serialize(bj::object{{"messages", std::move(messages)}, {"pings", r.pings},
                                          {"connected", r.connected}})};
  }
  if (is("GET", "/reset-code")) {
    const auto email = cloud::query_value(query, "email");
    // A missing email and an email without a code end in the same 404.
    const auto code = email ? cloud.reset_code(*email) : std::nullopt;
    if (!code) return {404, error("no reset code")};
    return {200, bj::serialize(bj::object{{"code", *code}})};
  }
  if (is("POST", "/feedback-reply")) {
    const bj::object o = object();
    const std::string id(o.at("feedback_id").as_string());
    if (!cloud.add_feedback_reply(id, std::string(o.at("responder").as_string()), std::string(o.at("text").as_string())))
      return {404, error("no such ticket")};
    return {200, R"({"ok":true})"};
  }
  // Reached also when the path exists but the method differs: GET /clock is answered with this
  // 404. The message leaves out the query.
  return {404, error("no control route " + method + " " + std::string(path))};
}

}  // namespace

std::pair<unsigned, std::string> handle(TestCloud& cloud, const std::string& method, const std::string& target,
                                        const std::string& body) {
  // Parse errors, missing keys, wrong JSON types and the converters' own exceptions all end here.
  // Routes read what they need from the body before they change the cloud, so a malformed body
  // leaves it as it was. Keep that order when adding a route.
  try {
    return dispatch(cloud, method, target, body);
  } catch (const std::exception& e) {
    return {400, error(e.what())};
  }
}

}  // namespace tavo::test::control
