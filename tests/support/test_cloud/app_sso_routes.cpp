// The test cloud's single sign-on: tickets started by a device, decided by a test-only
// route that stands in for the user at the sign-in page, polled with the verifier.

#include <boost/json/parse.hpp>

#include "base/crypto.hpp"
#include "json/writer.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "support/test_cloud/cloud_state.hpp"

namespace tavo::test::cloud {
namespace {

namespace pc = proto::cloud;

std::string status_body(std::string_view status) {
  std::string body = "{\"status\":";
  json::append_json_string(body, status);
  return body + "}";
}

/// A text member of the approval body; nothing when absent or not a string.
std::optional<std::string> text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// The origin is read when a reply is built, so it must be set before a device starts a ticket or
// lists providers; replies already sent keep the old one.
void CloudState::set_own_origin(std::string origin) {
  std::lock_guard lock(mu_);
  own_origin_ = std::move(origin);
}

// Returns nothing when the path is not one of these, so that the caller tries its next group of
// routes. A known path with the wrong method is answered here with 405. It takes no lock itself:
// the request handler already holds mu_.
std::optional<Answer> CloudState::app_sso_route(const Request& request, const std::vector<std::string_view>& seg,
                                                std::string_view query) {
  const auto post_only = [&](auto&& fn) -> Answer {
    if (request.method != "POST") return error_answer(405, "method not allowed");
    return fn();
  };
  if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "auth" && seg[2] == "app-sso" && seg[3] == "start")
    return post_only([&] { return sso_start(request); });
  if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "auth" && seg[2] == "app-sso" && seg[4] == "poll") {
    // The path was split before this unescaping, so an escaped slash in the id cannot shift the
    // segments.
    const std::string id = unescape(seg[3], false);
    return post_only([&] { return sso_poll(request, id); });
  }
  if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "test" && seg[2] == "app-sso" &&
      (seg[4] == "approve" || seg[4] == "cancel")) {
    const std::string id = unescape(seg[3], false);
    const bool approve = seg[4] == "approve";
    return post_only([&] { return sso_decide(request, id, approve); });
  }
  if (seg.size() == 3 && seg[0] == "v1" && seg[1] == "public" && seg[2] == "oauth-providers") {
    if (request.method != "GET") return error_answer(405, "method not allowed");
    std::vector<pc::PublicOAuthProviderBrief> providers;
    // Another product, or none named, gets an empty array with status 200, not an error.
    if (query_value(query, "product") == "tavo-remote") {
      providers = {{"github", "GitHub", own_origin_ + "/icons/github.svg"}, {"wecom", "企业微信", ""}};
    }
    std::string body = "[";
    for (std::size_t i = 0; i < providers.size(); ++i) {
      if (i > 0) body += ',';
      body += pc::write_cloud_json(providers[i]);
    }
    return Answer{200, body + "]"};
  }
  return std::nullopt;
}

// The first ticket of a counter at 1 is "sso-1" with the code "VC-1". The device's request is kept
// whole, because polling checks its challenge and device id and approval registers the device from
// it.
Answer CloudState::sso_start(const Request& request) {
  auto body = pc::read_cloud_reply<pc::CloudAppSsoStartRequest>(request.body);
  if (!body) return error_answer(400, "invalid request body: " + body.error());
  const std::uint64_t n = next_sso_++;
  const std::string id = "sso-" + std::to_string(n);
  SsoTicket ticket;
  ticket.start = std::move(*body);
  ticket.verification_code = "VC-" + std::to_string(n);
  ticket.expires_at_ms = now() + static_cast<std::uint64_t>(options_.app_sso_ttl.count());
  pc::CloudAppSsoStartResponse reply;
  reply.ticket_id = id;
  reply.verification_code = ticket.verification_code;
  reply.authorize_url = own_origin_ + "/app-sso/authorize?ticket=" + id;
  reply.control_origin = own_origin_;
  reply.expires_at_ms = ticket.expires_at_ms;
  reply.oauth_providers = {{"github", "GitHub", own_origin_ + "/icons/github.svg"}};
  // The ticket is moved away only here, after the reply has taken its code and expiry.
  sso_tickets_[id] = std::move(ticket);
  return Answer{200, pc::write_cloud_json(reply)};
}

// The checks run from ticket to verifier to device before any status is told. The verifier's
// SHA-256, as hex, must equal the challenge given at the start, so knowing the ticket id alone
// does not reveal the login.
Answer CloudState::sso_poll(const Request& request, const std::string& ticket_id) {
  auto body = pc::read_cloud_reply<pc::CloudAppSsoPollRequest>(request.body);
  if (!body) return error_answer(400, "invalid request body: " + body.error());
  const auto it = sso_tickets_.find(ticket_id);
  if (it == sso_tickets_.end()) return error_answer(404, "ticket not found");
  const SsoTicket& t = it->second;
  const std::string challenge = pc::sha256_hex_str(body->code_verifier);
  if (!constant_time_equal(byte_view(challenge), byte_view(t.start.code_challenge_sha256)))
    return error_answer(403, "invalid code verifier");
  if (body->device_id != t.start.device_id) return error_answer(403, "ticket of another device");
  // Expiry is worked out at each poll and not stored in the ticket. It applies to pending tickets
  // only: one approved in time still delivers its login after the deadline.
  if (t.status == "pending" && t.expires_at_ms <= now()) return Answer{200, status_body("expired")};
  if (t.status != "approved") return Answer{200, status_body(t.status)};
  pc::CloudAppSsoPollResponse reply;
  reply.status = "approved";
  // An approver whose account has been deleted since leaves the email and name unset.
  if (const Account* a = account_by_id(t.approver_user_id)) {
    reply.approved_email = a->email;
    reply.approved_name = a->display_name;
  }
  reply.trust_mode = t.trust_mode;
  reply.idle_timeout_mins = t.idle_timeout_mins;
  // The login is copied, so a repeated poll gets the same tokens again.
  reply.login = t.login;
  return Answer{200, pc::write_cloud_json(reply)};
}

// A ticket can be decided once: a second decision gets 409, even after the deadline, because the
// status is looked at before the clock.
Answer CloudState::sso_decide(const Request& request, const std::string& ticket_id, bool approve) {
  const auto it = sso_tickets_.find(ticket_id);
  if (it == sso_tickets_.end()) return error_answer(404, "ticket not found");
  SsoTicket& t = it->second;
  if (t.status != "pending") return error_answer(409, "ticket already " + t.status);
  if (t.expires_at_ms <= now()) return error_answer(410, "ticket expired");
  // Cancelling needs neither a body nor credentials.
  if (!approve) {
    t.status = "cancelled";
    return Answer{200, "{\"ok\":true}"};
  }
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(request.body, ec);
  if (ec || !parsed.is_object()) return error_answer(400, "invalid request body");
  const auto& o = parsed.as_object();
  const auto email = text_member(o, "email");
  const auto password = text_member(o, "password");
  Account* a = email ? account_by_email(*email) : nullptr;
  // A missing password is an empty optional, which equals no string, so it is refused like a wrong
  // one.
  if (a == nullptr || password != a->password) return error_answer(403, "invalid credentials");
  // Any other trust mode, or none, leaves the ticket's default.
  if (text_member(o, "trust_mode") == "temporary") t.trust_mode = pc::DeviceTrustMode::Temporary;
  // A value that is not an integer from 0 to 4294967295 is ignored and the ticket's default stays;
  // the range check comes before the narrowing cast.
  if (const auto* idle = o.if_contains("idle_timeout_mins"); idle != nullptr && idle->is_int64() &&
                                                              idle->as_int64() >= 0 && idle->as_int64() <= UINT32_MAX)
    t.idle_timeout_mins = static_cast<std::uint32_t>(idle->as_int64());
  const auto& s = t.start;
  // The device signed in is the one that started the ticket, placed under the approver's account.
  const Device& d = upsert_device(*a, TestDevice{s.device_id, s.device_name, s.os_platform, s.node_kind, s.apk_flavor,
                                                 s.public_key_hex});
  t.login = login_for(*a, d);
  t.approver_user_id = a->user_id;
  t.status = "approved";
  return Answer{200, "{\"ok\":true}"};
}

}  // namespace tavo::test::cloud
