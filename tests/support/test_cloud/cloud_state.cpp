/*
 * Holds the test cloud's accounts, devices, tokens and QR tickets in memory and answers HTTP
 * requests from them. A request enters through one handler that takes the mutex, is matched to a
 * route by its path segments, and ends in a method that reads the body, checks the bearer token
 * where one is needed and writes JSON. Tests and the signalling socket use other public methods,
 * which take the same mutex themselves, while the private helpers expect it to be held. Sign-ins
 * by password, registration, refresh, QR code or SSO share the helpers that file a device under an
 * account and issue its tokens and signed lease. Times come from a clock that tests can move.
 */
#include "support/test_cloud/cloud_state.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <array>
#include <utility>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "json/writer.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/relay_session.hpp"

namespace tavo::test::cloud {
namespace {

namespace pc = proto::cloud;

Answer error(unsigned status, std::string_view text) { return error_answer(status, text); }

Answer ok() { return {200, "{\"ok\":true}"}; }

// Used both for the refusal and for the wait told to the client, so the two cannot drift apart.
constexpr std::uint32_t kResetCooldownSecs = 60;

// Answers 200 with the record's JSON; refusals go through error instead.
template <class R>
Answer record(const R& r) {
  return {200, pc::write_cloud_json(r)};
}

// Reads the body as `T`; on failure fills `refusal` with the 400 answer.
template <class T>
std::optional<T> body_as(const Request& request, Answer& refusal) {
  // A caller that gets nothing back must return `refusal` at once, as it then holds the complete
  // answer.
  auto r = pc::read_cloud_reply<T>(request.body);
  if (!r) {
    refusal = error(400, "invalid request body: " + r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// Id, name, system and key are all strings, so a swapped pair would still compile: keep the order
// of the arguments in step with TestDevice.
TestDevice device_of(std::string device_id, std::string name, std::string os, proto::records::RemoteNodeKind kind,
                     std::optional<proto::records::AndroidApkFlavor> flavor, std::string key) {
  return {std::move(device_id), std::move(name), std::move(os), kind, flavor, std::move(key)};
}

// Starts at 1 to step over the leading slash. "/v1/mesh/nodes" gives three segments; a trailing
// slash adds an empty fourth, which then matches no three-segment route. An empty path gives no
// segments. The views point into `path` and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The text goes through the JSON string writer, which also supplies the quotes, because it may
// carry words from the request, such as the path in a 404.
Answer error_answer(unsigned status, std::string_view text) {
  std::string body = "{\"error\":";
  json::append_json_string(body, text);
  body += '}';
  return {status, std::move(body)};
}

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it is kept as it stands,
// so "100%" comes back unchanged. A plus becomes a space only for query text; in a path it is a
// literal plus.
std::string unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits are checked first because std::stoi throws when it finds no number and would
    // accept a sign or a space before one.
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The first match wins when a name is repeated. "a=1&b" gives "1" for a, an empty string for b,
// which has no equals sign, and nothing for c. Names are unescaped before they are compared, and
// an equals sign inside a value is kept, as only the first one splits.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (unescape(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    }
    // The last pair has no ampersand after it; the limit keeps remove_prefix from going past the
    // end, which would be undefined.
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return std::nullopt;
}

CloudState::CloudState(const TestCloudOptions& options, std::string authority_seed_hex,
                       std::string authority_pubkey_hex)
    : options_(options),
      authority_seed_hex_(std::move(authority_seed_hex)),
      authority_pubkey_hex_(std::move(authority_pubkey_hex)) {}

// Takes no lock: it is for code that already holds mu_, which guards the offset. Other callers use
// now_ms.
std::uint64_t CloudState::now() const {
  return static_cast<std::uint64_t>(now_epoch_ms() + clock_offset_ms_);
}

std::uint64_t CloudState::now_ms() const {
  std::lock_guard lock(mu_);
  return now();
}

// The shift adds up over calls and touches no stored time, so tokens, leases and tickets age by it
// at once: moving an hour ahead expires whatever had less than an hour left.
void CloudState::advance_clock(std::int64_t delta_ms) {
  std::lock_guard lock(mu_);
  clock_offset_ms_ += delta_ms;
}

// The match is exact, letter case included. The pointer leads into accounts_, so it is good only
// while mu_ is held and the account is not erased.
CloudState::Account* CloudState::account_by_email(std::string_view email) {
  for (auto& a : accounts_)
    if (a.email == email) return &a;
  return nullptr;
}

CloudState::Account* CloudState::account_by_id(std::string_view user_id) {
  for (auto& a : accounts_)
    if (a.user_id == user_id) return &a;
  return nullptr;
}

// Sixteen random bytes become 32 hex digits after the prefix, so an "at_" token is 35 characters
// long. It throws when no random bytes can be had, so that no predictable token goes out.
std::string CloudState::new_secret(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random_bytes(bytes)) throw std::runtime_error("test cloud: no random bytes");
  return std::string(prefix) + hex_encode(bytes);
}

// Drops access and refresh tokens alike; with the refresh tokens left, the device could fetch
// itself new access. The device's entry in its account is the caller's to remove.
void CloudState::revoke_device(std::string_view device_id) {
  std::erase_if(access_, [&](const auto& e) { return e.second.device_id == device_id; });
  std::erase_if(refresh_, [&](const auto& e) { return e.second.device_id == device_id; });
}

// Finds or creates the entry for this device id and overwrites its identity fields. Ports,
// addresses, targets and the online flag of an existing entry stay as they were. The reference
// leads into the account's device list, so use it before that list changes again.
CloudState::Device& CloudState::upsert_device(Account& account, const TestDevice& device) {
  // A device belongs to the last account that signed it in.
  for (auto& other : accounts_) {
    if (&other == &account) continue;
    // Without this the same id could sit in two accounts, and the search for a device's account
    // would return whichever came first.
    std::erase_if(other.devices, [&](const Device& d) { return d.registration.device_id == device.device_id; });
  }
  auto it = std::find_if(account.devices.begin(), account.devices.end(),
                         [&](const Device& d) { return d.registration.device_id == device.device_id; });
  if (it == account.devices.end()) {
    account.devices.emplace_back();
    it = std::prev(account.devices.end());
  }
  auto& r = it->registration;
  r.device_id = device.device_id;
  r.display_name = device.device_name;
  r.os_platform = device.os_platform;
  r.node_kind = device.node_kind;
  r.apk_flavor = device.apk_flavor;
  r.public_key_hex = device.public_key_hex;
  it->last_seen_ms = now();
  return *it;
}

// Each call makes a new lease with its own number, also for a device that already holds one. The
// fields are a snapshot of account and device, so a later change of policy or name shows only in
// the next lease.
proto::records::DeviceMeshLease CloudState::lease_for(const Account& account, const Device& device) {
  proto::records::DeviceMeshLease lease;
  lease.lease_id = "lease-" + std::to_string(next_lease_++);
  lease.user_id = account.user_id;
  lease.email = account.email;
  lease.device_id = device.registration.device_id;
  lease.node_kind = device.registration.node_kind;
  lease.apk_flavor = device.registration.apk_flavor;
  lease.display_name = device.registration.display_name;
  lease.os_platform = device.registration.os_platform;
  lease.public_key_hex = device.registration.public_key_hex;
  lease.policy = account.policy;
  lease.issued_at_ms = now();
  // The lifetime's count is added to a time in milliseconds without conversion.
  lease.expires_at_ms = lease.issued_at_ms + static_cast<std::uint64_t>(options_.lease_ttl.count());
  // A ":" in a signed field leaves the lease unsigned: clients refuse it, as they should.
  (void)pc::sign_device_mesh_lease(lease, authority_seed_hex_);
  return lease;
}

// The common end of each sign-in. The device must already be filed under the account, since
// refreshing looks it up there. Tokens issued earlier to the same device are not withdrawn; they
// run until they expire, are used up or are revoked.
pc::CloudLoginResponse CloudState::login_for(Account& account, const Device& device) {
  pc::CloudLoginResponse out;
  out.user_id = account.user_id;
  out.email = account.email;
  out.display_name = account.display_name;
  out.avatar = account.avatar;
  out.access_token = new_secret("at_");
  out.refresh_token = new_secret("rt_");
  out.policy = account.policy;
  out.lease = lease_for(account, device);
  // One reading of the clock serves both expiry times, so they differ exactly by the two
  // lifetimes.
  const std::uint64_t t = now();
  access_[out.access_token] = {account.user_id, device.registration.device_id,
                               t + static_cast<std::uint64_t>(options_.access_ttl.count())};
  refresh_[out.refresh_token] = {account.user_id, device.registration.device_id,
                                 t + static_cast<std::uint64_t>(options_.refresh_ttl.count())};
  return out;
}

// An email that already has an account keeps its user id, policy and devices and only gets the new
// password and name, so a test may call this again to change them.
std::string CloudState::add_account(const std::string& email, const std::string& password,
                                    const std::string& display_name) {
  std::lock_guard lock(mu_);
  Account* a = account_by_email(email);
  if (a == nullptr) {
    accounts_.emplace_back();
    a = &accounts_.back();
    a->user_id = "user-" + std::to_string(next_user_++);
    // The text is a fixed literal, so the result is used without a check.
    a->policy = *json::RawJson::parse(R"({"max_devices":10,"plan":"test"})");
  }
  a->email = email;
  a->password = password;
  a->display_name = display_name;
  a->updated_at_ms = now();
  return a->user_id;
}

// Signs a device in without a password or an HTTP request, for tests that need a ready login. The
// device is filed as in a real sign-in and the tokens work on the routes; an unknown email gives
// nothing.
std::optional<pc::CloudLoginResponse> CloudState::sign_in_device(const std::string& email,
                                                                 const TestDevice& device) {
  std::lock_guard lock(mu_);
  Account* a = account_by_email(email);
  if (a == nullptr) return std::nullopt;
  const Device& d = upsert_device(*a, device);
  return login_for(*a, d);
}

std::optional<std::size_t> CloudState::add_mesh_devices(const std::string& email,
                                                       const std::vector<pc::MeshDeviceRegistration>& devices,
                                                       bool online) {
  std::lock_guard lock(mu_);
  Account* a = account_by_email(email);
  if (a == nullptr) return std::nullopt;
  for (const auto& r : devices) {
    // The upsert takes the device from any other account and stamps it as seen, but carries over
    // only the identity fields. The whole registration is therefore assigned afterwards, which
    // brings in ports, addresses and targets.
    Device& d = upsert_device(*a, device_of(r.device_id, r.display_name, r.os_platform, r.node_kind, r.apk_flavor,
                                            r.public_key_hex));
    d.registration = r;
    d.online = online;
  }
  // The total in the account, not the number added: two new devices on top of three give 5, and
  // one whose id was already there does not raise it.
  return a->devices.size();
}

// Takes effect in the next login, lease, policy reply or account view; nothing is pushed from
// here.
bool CloudState::set_policy(const std::string& email, json::RawJson policy) {
  std::lock_guard lock(mu_);
  Account* a = account_by_email(email);
  if (a == nullptr) return false;
  a->policy = std::move(policy);
  return true;
}

// Empty both for an unknown email and for an account with no code outstanding, so a test cannot
// tell the two apart by this.
std::optional<std::string> CloudState::reset_code(const std::string& email) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_)
    if (a.email == email) return a.reset_code;
  return std::nullopt;
}

std::vector<std::string> CloudState::device_ids(const std::string& email) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& a : accounts_)
    if (a.email == email)
      for (const auto& d : a.devices) out.push_back(d.registration.device_id);
  return out;
}

// Applies to the next created code only, after which numbering goes on as before. A second call
// before then replaces the first.
void CloudState::set_next_qr(std::string qr_id, std::string secret) {
  std::lock_guard lock(mu_);
  next_qr_override_.emplace(std::move(qr_id), std::move(secret));
}

// Header names are compared without regard to letter case, as HTTP requires, and the first match
// wins. `headers` must point to a list.
std::optional<std::string> Request::header(std::string_view name) const {
  // The cast matters: std::tolower is undefined for a negative char.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (const auto& h : *headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return h.value;
    }
  }
  return std::nullopt;
}

// Resolves the bearer token to its account. On failure it returns null and fills `refusal` with a
// 401 that the caller passes on; the texts differ for a missing, an unknown and an expired token.
// The scheme must be written exactly "Bearer ". The caller must hold mu_, and `device_id`, if
// given, is set only on success.
CloudState::Account* CloudState::bearer(const Request& request, Answer& refusal, std::string* device_id) {
  const std::optional<std::string> auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) {
    refusal = error(401, "missing bearer token");
    return nullptr;
  }
  // Seven is the length of "Bearer " with its space.
  const auto it = access_.find(auth->substr(7));
  if (it == access_.end()) {
    refusal = error(401, "invalid access token");
    return nullptr;
  }
  // A token is already dead in the very millisecond of its expiry; the other deadlines checked
  // here follow the same rule.
  if (it->second.expires_at_ms <= now()) {
    refusal = error(401, "access token expired");
    return nullptr;
  }
  Account* a = account_by_id(it->second.user_id);
  if (a == nullptr) {
    refusal = error(401, "invalid access token");
    return nullptr;
  }
  if (device_id != nullptr) *device_id = it->second.device_id;
  return a;
}

// The lock is held for the whole request, so requests run one at a time and a handler never sees
// another's half-made change. Without a question mark the path is the entire target.
Answer CloudState::handle(const Request& request) {
  const std::string_view target = request.target;
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::lock_guard lock(mu_);
  return route(request, path, query);
}

// A path that matches with the wrong method is answered 405; one that matches nothing falls
// through to the 404 at the end. Segments are compared as they came, and only ids are unescaped,
// after the split, so "a%2Fb" stays one segment and becomes the id "a/b".
Answer CloudState::route(const Request& request, std::string_view path, std::string_view query) {
  const std::string_view m = request.method;
  const auto seg = split_path(path);
  const auto is = [&](std::initializer_list<std::string_view> want) {
    return seg.size() == want.size() && std::equal(seg.begin(), seg.end(), want.begin());
  };
  // The handler is passed as a callable so that it does not run, and changes nothing, when the
  // method is wrong.
  const auto only = [&](std::string_view method, auto&& fn) -> Answer {
    if (m != method) return error(405, "method not allowed");
    return fn();
  };
  if (is({"v1", "auth", "login"})) return only("POST", [&] { return login(request); });
  if (is({"v1", "auth", "register"})) return only("POST", [&] { return register_account(request); });
  if (is({"v1", "auth", "refresh"})) return only("POST", [&] { return refresh(request); });
  if (is({"v1", "auth", "profile"})) {
    if (m != "GET" && m != "PUT") return error(405, "method not allowed");
    return profile(request);
  }
  if (is({"v1", "auth", "change-password"})) return only("POST", [&] { return change_password(request); });
  if (is({"v1", "auth", "delete-account"})) return only("POST", [&] { return delete_account(request); });
  if (is({"v1", "auth", "password", "forgot"})) return only("POST", [&] { return forgot_password(request); });
  if (is({"v1", "auth", "password", "reset"})) return only("POST", [&] { return reset_password(request); });
  if (is({"v1", "auth", "qr", "create"})) return only("POST", [&] { return qr_create(request); });
  // An unknown last segment is not refused here; it goes on through the later groups and ends as
  // 404.
  if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "auth" && seg[2] == "qr") {
    const std::string id = unescape(seg[3], false);
    if (seg[4] == "status") return only("GET", [&] { return qr_status(id, query); });
    if (seg[4] == "scan") return only("POST", [&] { return qr_scan(request, id); });
    if (seg[4] == "confirm") return only("POST", [&] { return qr_confirm(request, id); });
  }
  // These groups return nothing for paths that are not theirs, which lets the search go on. An
  // answer from one of them, an error included, is final.
  if (auto sso = app_sso_route(request, seg, query)) return std::move(*sso);
  if (auto release = release_route(request, seg, query)) return std::move(*release);
  if (auto service = service_route(request, seg, query)) return std::move(*service);
  if (auto resolved = peer_resolve_route(request, seg)) return std::move(*resolved);
  if (auto session_log = session_log_route(request, seg)) return std::move(*session_log);
  if (is({"v1", "mesh", "devices", "enroll-token"})) return only("POST", [&] { return enroll_token(request); });
  if (is({"v1", "mesh", "devices", "register"})) return only("POST", [&] { return register_device(request); });
  if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "mesh" && seg[2] == "devices" && seg[4] == "signout") {
    const std::string id = unescape(seg[3], false);
    return only("POST", [&] { return sign_out_device(request, id); });
  }
  if (is({"v1", "mesh", "nodes"})) return only("GET", [&] { return nodes(request); });
  if (is({"v1", "relay", "client-receipt"})) return only("POST", [&] { return relay_receipt(request); });
  if (is({"v1", "mesh", "policy"})) return only("GET", [&] { return policy(request, query); });
  if (is({"v1", "mesh", "authority-pubkey"})) {
    return only("GET", [&] { return Answer{200, "{\"authority_pubkey_hex\":\"" + authority_pubkey_hex_ + "\"}"}; });
  }
  if (is({"v1", "rendezvous", "whoami"})) {
    return only("GET", [&] {
      pc::WhoAmIBody body{request.peer_ip};
      return record(body);
    });
  }
  return error(404, "no route " + std::string(m) + " " + std::string(path));
}

Answer CloudState::login(const Request& request) {
  Answer refusal;
  const auto body = body_as<pc::CloudLoginRequest>(request, refusal);
  if (!body) return refusal;
  Account* a = account_by_email(body->email);
  // An unknown email and a wrong password get the same words, so the reply does not tell which it
  // was.
  if (a == nullptr || a->password != body->password) return error(401, "invalid email or password");
  const Device& d = upsert_device(*a, device_of(body->device_id, body->device_name, body->os_platform,
                                                body->node_kind, body->apk_flavor, body->public_key_hex));
  return record(login_for(*a, d));
}

// Unlike the tests' own way to add an account, a known email is refused with 409 and left
// untouched. Both checks come before the account is added, so a refusal leaves nothing behind. The
// caller is signed in straight away with the device it named.
Answer CloudState::register_account(const Request& request) {
  Answer refusal;
  const auto body = body_as<pc::CloudRegisterRequest>(request, refusal);
  if (!body) return refusal;
  if (account_by_email(body->email) != nullptr) return error(409, "email already registered");
  if (body->password.size() < 8) return error(400, "password too short");
  accounts_.emplace_back();
  Account& a = accounts_.back();
  a.user_id = "user-" + std::to_string(next_user_++);
  a.email = body->email;
  a.password = body->password;
  a.display_name = body->display_name;
  a.updated_at_ms = now();
  a.policy = *json::RawJson::parse(R"({"max_devices":10,"plan":"test"})");
  const Device& d = upsert_device(a, device_of(body->device_id, body->device_name, body->os_platform,
                                               body->node_kind, body->apk_flavor, body->public_key_hex));
  return record(login_for(a, d));
}

// A refresh token works once: it is removed before the new pair is issued, and the client must
// store the new one. A request naming another device is refused without using the token up.
Answer CloudState::refresh(const Request& request) {
  Answer refusal;
  const auto body = body_as<pc::CloudRefreshRequest>(request, refusal);
  if (!body) return refusal;
  const auto it = refresh_.find(body->refresh_token);
  if (it == refresh_.end() || it->second.device_id != body->device_id) return error(401, "invalid refresh token");
  if (it->second.expires_at_ms <= now()) {
    refresh_.erase(it);
    return error(401, "refresh token expired");
  }
  // Copied because erasing the entry ends the life of what `it` points to, and the ids are still
  // needed below.
  const Token token = it->second;
  refresh_.erase(it);
  Account* a = account_by_id(token.user_id);
  if (a == nullptr) return error(401, "invalid refresh token");
  // The device must still be in the account: after it has moved to another account, its old
  // refresh token buys no new login here.
  for (const auto& d : a->devices)
    if (d.registration.device_id == token.device_id) return record(login_for(*a, d));
  return error(401, "invalid refresh token");
}

Answer CloudState::profile(const Request& request) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  if (request.method == "PUT") {
    const auto body = body_as<pc::CloudUpdateProfileRequest>(request, refusal);
    if (!body) return refusal;
    // Fields absent from the body keep their values, while the time of update moves on with each
    // accepted PUT, even an empty one.
    if (body->display_name) a->display_name = *body->display_name;
    if (body->avatar) a->avatar = *body->avatar;
    a->updated_at_ms = now();
  }
  return record(pc::CloudUserProfileResponse{a->user_id, a->email, a->display_name, a->avatar, a->updated_at_ms});
}

Answer CloudState::change_password(const Request& request) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto body = body_as<pc::CloudChangePasswordRequest>(request, refusal);
  if (!body) return refusal;
  // Answered with 403 and not 401, as the bearer token itself was good. Tokens already issued stay
  // valid after the change.
  if (body->current_password != a->password) return error(403, "current password is incorrect");
  a->password = body->new_password;
  return ok();
}

Answer CloudState::delete_account(const Request& request) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto body = body_as<pc::CloudDeleteAccountRequest>(request, refusal);
  if (!body) return refusal;
  if (body->password != a->password) return error(403, "password is incorrect");
  // Copied first: `a` leads into accounts_, and the last erase destroys or overwrites the very
  // account whose id its test compares with.
  const std::string user_id = a->user_id;
  std::erase_if(access_, [&](const auto& e) { return e.second.user_id == user_id; });
  std::erase_if(refresh_, [&](const auto& e) { return e.second.user_id == user_id; });
  std::erase_if(accounts_, [&](const Account& x) { return x.user_id == user_id; });
  return ok();
}

Answer CloudState::forgot_password(const Request& request) {
  Answer refusal;
  const auto body = body_as<pc::CloudForgotPasswordRequest>(request, refusal);
  if (!body) return refusal;
  // An unknown address gets the same answer: the reply tells nobody who has an account.
  // Within the cool-down of the last code sent to the address, no new code is sent.
  const auto last = reset_sent_at_ms_.find(body->email);
  // With a code sent at 1,000,000 ms, a request at 1,059,999 is refused and one at 1,060,000 is
  // let through.
  if (last != reset_sent_at_ms_.end() && now() < last->second + kResetCooldownSecs * 1000) {
    return error(429, "please wait before asking for another reset code");
  }
  // Noted for unknown addresses too; otherwise a quick second request would get 429 only where an
  // account exists.
  reset_sent_at_ms_[body->email] = now();
  // A new code replaces the one before it, which stops working.
  if (Account* a = account_by_email(body->email)) a->reset_code = std::to_string(next_reset_code_++);
  return record(pc::CloudForgotPasswordResponse{true, kResetCooldownSecs});
}

Answer CloudState::reset_password(const Request& request) {
  Answer refusal;
  const auto body = body_as<pc::CloudResetPasswordRequest>(request, refusal);
  if (!body) return refusal;
  Account* a = account_by_email(body->email);
  if (a == nullptr || !a->reset_code || *a->reset_code != body->code) return error(400, "invalid reset code");
  // The code is good for one reset; a second try with it gets 400. A wrong guess leaves it in
  // place.
  a->reset_code.reset();
  a->password = body->new_password;
  return ok();
}

Answer CloudState::enroll_token(const Request& request) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto body = body_as<pc::CloudDeviceEnrollCreateRequest>(request, refusal);
  if (!body) return refusal;
  pc::CloudDeviceEnrollCreateResponse out;
  out.enroll_token = "enr-" + std::to_string(next_enroll_++) + "-" + new_secret("");
  // The request counts in seconds, the reply in milliseconds; with no lifetime given it is 1800 s,
  // which is 1,800,000 ms. The 1000ULL makes the product 64 bits wide.
  out.expires_at_ms = now() + 1000ULL * body->ttl_secs.value_or(1800);
  out.preset_name = body->preset_name;
  out.allow_mcp = body->allow_mcp;
  return record(out);
}

// Joins what the device declared in its registration with what the cloud itself keeps, namely the
// owner, the online flag and the time last seen.
pc::MeshNodeSummary CloudState::summary_of(const Account& account, const Device& device) {
  const auto& r = device.registration;
  pc::MeshNodeSummary n;
  n.device_id = r.device_id;
  n.user_id = account.user_id;
  n.display_name = r.display_name;
  n.os_platform = r.os_platform;
  n.node_kind = r.node_kind;
  n.apk_flavor = r.apk_flavor;
  // Left unset for a device that registered no key, so that readers see a missing key and not an
  // empty one.
  if (!r.public_key_hex.empty()) n.public_key_hex = r.public_key_hex;
  n.online = device.online;
  n.trp_port = r.trp_port;
  n.lan_addrs = r.lan_addrs;
  n.wan_addrs = r.wan_addrs;
  n.requires_pin = r.requires_pin;
  n.targets = r.targets;
  n.last_seen_ms = device.last_seen_ms;
  return n;
}

// Lists the whole account, the asking device and offline ones included, in stored order.
Answer CloudState::nodes(const Request& request) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  std::vector<pc::MeshNodeSummary> list;
  for (const auto& d : a->devices) list.push_back(summary_of(*a, d));
  return {200, pc::write_mesh_node_list(list)};
}

// The device is looked up among the caller's own only, so another account's device gives the same
// 404 as an unknown one. Each successful call also issues a fresh lease.
Answer CloudState::policy(const Request& request, std::string_view query) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto device_id = query_value(query, "device_id");
  if (!device_id || device_id->empty()) return error(400, "missing device_id");
  for (const auto& d : a->devices) {
    if (d.registration.device_id != *device_id) continue;
    return record(pc::CloudPolicyRefreshResponse{a->user_id, a->display_name, a->avatar, a->policy,
                                                 lease_for(*a, d)});
  }
  return error(404, "device not found");
}

Answer CloudState::register_device(const Request& request) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto body = body_as<pc::MeshDeviceRegistration>(request, refusal);
  if (!body) return refusal;
  Device& d = upsert_device(*a, device_of(body->device_id, body->display_name, body->os_platform, body->node_kind,
                                          body->apk_flavor, body->public_key_hex));
  // The upsert filled in only the identity fields; this adds the addresses, port and targets of
  // the body. It must come after, as `d` is the entry the upsert found or made.
  d.registration = *body;
  d.online = true;
  return {200, pc::write_mesh_node_summary(summary_of(*a, d))};
}

Answer CloudState::sign_out_device(const Request& request, const std::string& device_id) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto body = body_as<pc::CloudRemoteDeviceSignOutRequest>(request, refusal);
  if (!body) return refusal;
  // Only devices of the caller's account are searched, so tokens are revoked below only when the
  // id was really one of its own.
  const auto removed = std::erase_if(a->devices, [&](const Device& d) { return d.registration.device_id == device_id; });
  if (removed == 0) return error(404, "device not found");
  revoke_device(device_id);
  return ok();
}

// Checks the token, the shape of the body and the role, then answers ok; the receipt is not kept.
Answer CloudState::relay_receipt(const Request& request) {
  Answer refusal;
  if (bearer(request, refusal) == nullptr) return refusal;
  const auto body = body_as<pc::RelayTrafficReceiptRequest>(request, refusal);
  if (!body) return refusal;
  if (body->role != "host" && body->role != "controller") return error(400, "invalid role " + body->role);
  return ok();
}

// Asks for no bearer token, since the desktop that shows the code is not signed in yet. Its device
// details are kept in the ticket until a signed-in account confirms it.
Answer CloudState::qr_create(const Request& request) {
  Answer refusal;
  const auto body = body_as<pc::CloudQrCreateRequest>(request, refusal);
  if (!body) return refusal;
  std::string id;
  std::string secret;
  if (next_qr_override_) {
    std::tie(id, secret) = std::move(*next_qr_override_);
    next_qr_override_.reset();
  } else {
    id = "qr-" + std::to_string(next_qr_++);
    secret = new_secret("");
  }
  Qr qr;
  qr.desktop = *body;
  qr.secret = secret;
  qr.expires_at_ms = now() + static_cast<std::uint64_t>(options_.qr_ttl.count());
  // An id set by a test may repeat an earlier one, whose ticket is then replaced. `qr` is moved
  // from here on, so the reply reads the expiry back from the map.
  qrs_[id] = std::move(qr);
  return record(pc::CloudQrCreateResponse{id, secret, qrs_[id].expires_at_ms});
}

// Polled by the desktop, which proves itself with the secret it got at creation; a request without
// one is compared as empty text.
Answer CloudState::qr_status(const std::string& qr_id, std::string_view query) {
  const auto it = qrs_.find(qr_id);
  if (it == qrs_.end()) return error(404, "qr not found");
  Qr& qr = it->second;
  if (query_value(query, "secret").value_or("") != qr.secret) return error(403, "invalid secret");
  // A confirmed ticket is exempt from the deadline, so a desktop that polls late still gets its
  // login.
  if (qr.status != "confirmed" && qr.expires_at_ms <= now()) return error(410, "qr code expired");
  std::string body = "{\"status\":";
  json::append_json_string(body, qr.status);
  // A pending ticket has no scanner yet. Once there is one, the name and email are read from the
  // account at each poll, and left out if it was deleted.
  if (qr.status != "pending") {
    if (const Account* a = account_by_id(qr.scanner_user_id)) {
      body += ",\"scanner_email\":";
      json::append_json_string(body, a->email);
      body += ",\"scanner_name\":";
      json::append_json_string(body, a->display_name);
    }
  }
  // The login stays in the ticket, so repeated polls return the same tokens and not a new pair
  // each time.
  if (qr.status == "confirmed" && qr.login) {
    body += ",\"trust_mode\":";
    json::append_json_string(body, qr.confirm.trust_mode == pc::DeviceTrustMode::Temporary ? "temporary" : "trusted");
    body += ",\"idle_timeout_mins\":" + std::to_string(qr.confirm.idle_timeout_mins);
    body += ",\"login\":" + pc::write_cloud_json(*qr.login);
  }
  body += '}';
  return {200, std::move(body)};
}

// Until the ticket is confirmed another account may scan it again and takes the first one's place;
// only the latest scanner can then confirm.
Answer CloudState::qr_scan(const Request& request, const std::string& qr_id) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto it = qrs_.find(qr_id);
  if (it == qrs_.end()) return error(404, "qr not found");
  Qr& qr = it->second;
  if (qr.status == "confirmed") return error(409, "qr already confirmed");
  if (qr.expires_at_ms <= now()) return error(410, "qr code expired");
  qr.status = "scanned";
  qr.scanner_user_id = a->user_id;
  return {200, "{\"ok\":true,\"status\":\"scanned\"}"};
}

Answer CloudState::qr_confirm(const Request& request, const std::string& qr_id) {
  Answer refusal;
  Account* a = bearer(request, refusal);
  if (a == nullptr) return refusal;
  const auto body = body_as<pc::CloudQrConfirmRequest>(request, refusal);
  if (!body) return refusal;
  const auto it = qrs_.find(qr_id);
  if (it == qrs_.end()) return error(404, "qr not found");
  Qr& qr = it->second;
  if (qr.status == "confirmed") return error(409, "qr already confirmed");
  if (qr.expires_at_ms <= now()) return error(410, "qr code expired");
  // Applies once the code has been scanned. A ticket still pending may be confirmed directly, and
  // the confirming account is then recorded as its scanner.
  if (qr.status == "scanned" && qr.scanner_user_id != a->user_id) return error(403, "qr scanned by another account");
  const auto& d = qr.desktop;
  // The device signed in is the desktop from the ticket, not the one whose bearer token came with
  // this request. Its login waits in the ticket for the desktop's next poll; the confirming side
  // gets just ok.
  const Device& device = upsert_device(*a, device_of(d.device_id, d.device_name, d.os_platform, d.node_kind,
                                                     d.apk_flavor, d.public_key_hex));
  qr.status = "confirmed";
  qr.scanner_user_id = a->user_id;
  qr.confirm = *body;
  qr.login = login_for(*a, device);
  return ok();
}

}  // namespace tavo::test::cloud

// ---- the signalling socket's view ----------------------------------------------------

namespace tavo::test::cloud {

// The const twin of the lookup above, for the const methods that read accounts under the lock.
const CloudState::Account* CloudState::account_by_id(std::string_view user_id) const {
  for (const auto& a : accounts_)
    if (a.user_id == user_id) return &a;
  return nullptr;
}

CloudState::Device* CloudState::device_in(Account& account, std::string_view device_id) {
  for (auto& d : account.devices)
    if (d.registration.device_id == device_id) return &d;
  return nullptr;
}

// Each call raises the account's version, also when no device changed, so a receiver can order two
// directories by it: after version 4 comes 5. Callers hold mu_, which keeps numbers and contents
// in the same order.
Directory CloudState::directory_of(Account& account) {
  Directory out;
  out.user_id = account.user_id;
  out.version = ++account.directory_version;
  for (const auto& d : account.devices) out.nodes.push_back(summary_of(account, d));
  return out;
}

// Applies the same tests as bearer, but to a bare token and without an error text. The ids are
// returned as copies, so they can be used after the lock is released.
std::optional<TokenOwner> CloudState::token_owner(std::string_view access_token) const {
  std::lock_guard lock(mu_);
  const auto it = access_.find(std::string(access_token));
  if (it == access_.end() || it->second.expires_at_ms <= now()) return std::nullopt;
  if (account_by_id(it->second.user_id) == nullptr) return std::nullopt;
  return TokenOwner{it->second.user_id, it->second.device_id};
}

// The locked form of bearer, for callers outside the request handler. It hands out ids and not the
// account pointer, which would not be protected once the lock is gone.
std::optional<TokenOwner> CloudState::bearer_owner(const Request& request, Answer& refusal) {
  std::lock_guard lock(mu_);
  std::string device_id;
  Account* a = bearer(request, refusal, &device_id);
  if (a == nullptr) return std::nullopt;
  return TokenOwner{a->user_id, device_id};
}

// Updates a device that is already in the account and marks it online. An unknown id gives nothing
// and is not added, so a device signed out in the meantime cannot come back this way.
std::optional<AccountView> CloudState::register_signal(const TokenOwner& owner,
                                                       const pc::MeshDeviceRegistration& registration) {
  std::lock_guard lock(mu_);
  Account* a = account_by_id(owner.user_id);
  if (a == nullptr) return std::nullopt;
  Device* d = device_in(*a, registration.device_id);
  if (d == nullptr) return std::nullopt;
  d->registration = registration;
  d->online = true;
  d->last_seen_ms = now();
  return AccountView{a->policy, a->display_name, a->avatar, directory_of(*a)};
}

std::optional<AccountView> CloudState::account_view(const std::string& user_id) {
  std::lock_guard lock(mu_);
  Account* a = account_by_id(user_id);
  if (a == nullptr) return std::nullopt;
  return AccountView{a->policy, a->display_name, a->avatar, directory_of(*a)};
}

// Returns a directory only when something others can see has changed. A plain sign of life moves
// the time last seen and gives nothing, so the version stays the same.
std::optional<Directory> CloudState::heartbeat(const TokenOwner& owner,
                                               const std::vector<proto::records::RemoteTargetSummary>& targets,
                                               const std::vector<std::string>& lan_addrs,
                                               const std::vector<std::string>& wan_addrs) {
  std::lock_guard lock(mu_);
  Account* a = account_by_id(owner.user_id);
  Device* d = a == nullptr ? nullptr : device_in(*a, owner.device_id);
  if (d == nullptr) return std::nullopt;
  d->last_seen_ms = now();
  auto& r = d->registration;
  bool changed = false;
  if (r.targets != targets) {
    r.targets = targets;
    changed = true;
  }
  // Two empty lists mean that no addresses were reported and keep the stored ones. If either has
  // entries both are replaced, so an empty WAN list beside a filled LAN list clears the WAN
  // addresses.
  if ((!lan_addrs.empty() || !wan_addrs.empty()) && (r.lan_addrs != lan_addrs || r.wan_addrs != wan_addrs)) {
    r.lan_addrs = lan_addrs;
    r.wan_addrs = wan_addrs;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return directory_of(*a);
}

// Gives a directory only on the step from online to offline; a second call, or one for a device
// already removed, gives nothing. The device stays in the account.
std::optional<Directory> CloudState::signal_gone(const TokenOwner& owner) {
  std::lock_guard lock(mu_);
  Account* a = account_by_id(owner.user_id);
  Device* d = a == nullptr ? nullptr : device_in(*a, owner.device_id);
  if (d == nullptr || !d->online) return std::nullopt;
  d->online = false;
  return directory_of(*a);
}

// Asking counts as a new version too, since it goes through directory_of.
std::optional<Directory> CloudState::directory(const std::string& user_id) {
  std::lock_guard lock(mu_);
  Account* a = account_by_id(user_id);
  if (a == nullptr) return std::nullopt;
  return directory_of(*a);
}

// False for an unknown user as well as for a device that is not in the account.
bool CloudState::has_device(const std::string& user_id, std::string_view device_id) const {
  std::lock_guard lock(mu_);
  const Account* a = account_by_id(user_id);
  return a != nullptr && std::any_of(a->devices.begin(), a->devices.end(), [&](const Device& d) {
           return d.registration.device_id == device_id;
         });
}

// Returns a copy, so a later set_policy does not alter what the caller holds.
std::optional<json::RawJson> CloudState::policy_of(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  const Account* a = account_by_id(user_id);
  if (a == nullptr) return std::nullopt;
  return a->policy;
}

// The first match is enough, because filing a device under one account removes it from the others.
std::optional<std::string> CloudState::account_of_device(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_)
    for (const auto& d : a.devices)
      if (d.registration.device_id == device_id) return a.user_id;
  return std::nullopt;
}

}  // namespace tavo::test::cloud
