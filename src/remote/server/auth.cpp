/*
 * Decides whether a controller is let into a session and with which identity. route_request hands
 * Hello and SubmitAuth to their handlers and lets other requests through only if request_gate
 * finds the session authenticated and encrypted. handle_hello admits, refuses, or parks a
 * PendingHandshakeAuth in the session, which can then end through a PIN proof in
 * handle_submit_auth, or through the host user's decision or the deadline in poll_pending_auth.
 * Each way in passes through admit, which fills the session state and builds the welcome from it.
 * Signatures, PIN proofs and tickets are checked against the transcript id, so the encrypted
 * channel must exist first.
 */
#include "remote/server/auth.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/device_mesh_lease_verify.hpp"
#include "proto/messages/request_reader.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/server/welcome.hpp"

namespace tavo::remote::server {
namespace {

namespace evt = proto::messages::evt;
using proto::messages::TrpRpcMessage;

constexpr std::string_view kPrivatePrefix = "private:";

RequestOutcome refuse(std::string_view code, std::string_view message, bool close) {
  RequestOutcome out;
  out.replies.push_back(error_reply(code, message));
  out.close_after = close;
  return out;
}

bool starts_private(std::string_view id) { return id.starts_with(kPrivatePrefix); }

// Gives "auth_" and 16 hex digits. If no random bytes can be had, the millisecond clock fills
// them, lowest byte first. Byte 6 keeps its low half, so 0x3b becomes 0x4b.
std::string fresh_request_id() {
  auto b = random_array<8>();
  std::array<std::uint8_t, 8> bytes = b ? *b : std::array<std::uint8_t, 8>{};
  if (!b) {
    const auto t = static_cast<std::uint64_t>(monotonic_ms());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // as a version-4 UUID begins
  return "auth_" + hex_encode(bytes);
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Common end of every admitting path.
RequestOutcome admit(HostSessionState& s, std::optional<std::string> key, std::string_view name,
                     std::string_view platform, std::optional<std::string> account, bool enrolled,
                     bool issue_ticket) {
  s.authenticated = true;
  s.controller_key = std::move(key);
  s.client_name = normalized_controller_name(name);
  s.client_platform = ascii_lower(trim_white_space(platform));
  s.account_user_id = std::move(account);
  s.auth_failures = 0;
  // The views are taken from the session, because the key and account parameters were moved into
  // it above and no longer hold their values.
  WelcomeInputs in;
  in.transcript_id = s.transcript_id ? &*s.transcript_id : nullptr;
  in.account_user_id = opt_view(s.account_user_id);
  in.controller_key = opt_view(s.controller_key);
  in.trusted_device_enrolled = enrolled;
  in.issue_ticket = issue_ticket;
  in.network_profile = s.options->profile();
  RequestOutcome out;
  out.replies.emplace_back(build_welcome_message(s.services, in));
  return out;
}

// Enrolling needs a wish to be trusted and a verified key. A failure here returns false and does
// not stop the admission; the welcome then reports the device as not enrolled.
bool enroll(HostSessionState& s, bool trust, const std::optional<std::string>& key,
            std::string_view id, std::string_view name, std::string_view platform) {
  if (!trust || !key) return false;
  return s.services.security->enroll_trusted_controller(id, *key, name, platform).has_value();
}

// Stops at 255: one more step would wrap the byte to 0 and give the session a fresh set of tries.
std::uint8_t count_failure(HostSessionState& s) {
  if (s.auth_failures < 255) ++s.auth_failures;
  return s.auth_failures;
}

// The lease account of a hello: a lease the authority signed, naming the account the
// controller claims and the key that signed this very transcript. A lease alone is not a
// credential: whoever copied it off a wire or a disk cannot sign with its key.
std::optional<std::string> lease_account(HostSessionState& s, const proto::messages::req::Hello& h,
                                         const std::optional<std::string>& key) {
  // Each failed check gives no account instead of a refusal, so the hello goes on to the other
  // ways in.
  if (!h.account_lease || !key) return std::nullopt;
  const auto authority = s.services.identity->trusted_cloud_authority_pubkey();
  if (!authority) return std::nullopt;
  const auto& lease = *h.account_lease;
  const auto now = now_epoch_ms();
  // A clock before the epoch would turn into a huge unsigned time in the cast below.
  if (now < 0) return std::nullopt;
  if (!proto::cloud::verify_device_mesh_lease(lease, *authority, static_cast<std::uint64_t>(now)))
    return std::nullopt;
  if (h.account_user_id && *h.account_user_id != lease.user_id) return std::nullopt;
  if (ascii_lower(trim_white_space(lease.public_key_hex)) != *key) return std::nullopt;
  const std::string_view user = trim_white_space(lease.user_id);
  if (user.empty()) return std::nullopt;
  return std::string(user);
}

std::string origin_text(const HostSessionState& s, bool private_account) {
  if (s.peer_ip) return s.peer_ip->to_string();
  return private_account || s.self_hosted_relay ? "self-hosted-relay" : "cloud-relay";
}

evt::AuthPending auth_pending_event(HostSessionState& s, const std::string& request_id,
                                    bool approval_active) {
  HostIdentity id = s.services.identity->host_identity();
  evt::AuthPending p;
  p.host_id = std::move(id.host_id);
  p.host_name = std::move(id.host_name);
  p.request_id = request_id;
  p.timeout_secs = kApprovalTimeoutSecs;
  p.credential_accepted = s.services.security->has_credential_auth();
  p.manual_approval_active = approval_active;
  return p;
}

}  // namespace

std::string normalized_controller_name(std::string_view raw) {
  const std::string_view t = trim_white_space(raw);
  if (t.empty()) return std::string(proto::records::kDefaultControllerName);
  return std::string(first_chars(t, proto::records::kMaxControllerNameChars));
}

std::variant<RequestOutcome, proto::messages::TrpRpcRequest> route_request(
    std::expected<proto::messages::TrpRpcRequest, json::ReadError> request, HostSessionState& session) {
  namespace msg = proto::messages;
  if (!request) {
    RequestOutcome out;
    out.replies.push_back(error_reply("bad_request", msg::bad_request_message(request.error().text())));
    return out;
  }
  // These two come before the gate: they are how a session gets authenticated, and the gate would
  // refuse them.
  if (auto* hello = std::get_if<msg::req::Hello>(&*request)) return handle_hello(session, *hello);
  if (auto* submit = std::get_if<msg::req::SubmitAuth>(&*request)) return handle_submit_auth(session, *submit);
  if (auto refused = request_gate(session)) return std::move(*refused);
  return std::move(*request);
}

// No value means the request may pass. An unauthenticated session may still send a Hello
// afterwards, so only the missing transcript closes the connection.
std::optional<RequestOutcome> request_gate(const HostSessionState& s) {
  RequestOutcome out;
  if (!s.authenticated) {
    out.replies.push_back(error_reply("unauthorized", "authenticate via Hello before invoking TRP commands"));
    return out;
  }
  if (!s.transcript_id) {
    out.replies.push_back(error_reply(
        "e2ee_required", "All TRP RPC commands require an established end-to-end encrypted TRP session"));
    out.close_after = true;
    return out;
  }
  return std::nullopt;
}

RequestOutcome handle_hello(HostSessionState& s, const proto::messages::req::Hello& h) {
  // Runs first, so even a hello that is then refused ends the earlier attempt: a session has at
  // most one pending handshake.
  s.pending_auth.reset();  // withdraws an open approval
  if (!s.transcript_id)
    return refuse("e2ee_required",
                  "TRP Hello requires an established X25519 end-to-end encrypted channel", true);
  const HostIdentity id = s.services.identity->host_identity();
  const std::string_view client_id = trim_white_space(h.client_id);
  if (!client_id.empty() && client_id == id.host_id)
    return refuse("self_connection_forbidden", "不能远程连接本机自身（已自动拦截自连死循环）", true);
  if (auto refusal = s.services.security->check_connection_allowed())
    return refuse(refusal->code, refusal->message, true);

  std::optional<std::string> key;
  const std::string_view pk = h.controller_pubkey_hex ? trim_white_space(*h.controller_pubkey_hex) : "";
  const std::string_view sig =
      h.controller_transcript_sig_hex ? trim_white_space(*h.controller_transcript_sig_hex) : "";
  // With only one of the two fields the controller counts as having sent no key: it goes on, but
  // cannot be enrolled, use a lease account or match a trusted device. The signature is checked
  // with the client id as sent, not the trimmed one.
  if (!pk.empty() && !sig.empty()) {
    if (!e2ee::verify_controller_transcript_signature(pk, *s.transcript_id, h.client_id, sig)) {
      s.services.security->on_security_event("auth_invalid_controller_sig", s.session_id,
                                             fmt::format("client={}", h.client_name));
      return refuse("invalid_controller_signature",
                    "主控端设备 Ed25519 身份签名校验失败，已拦截可疑连接", true);
    }
    // Lower case gives one spelling of the key for lookups, tickets and lockout: "AB12" becomes
    // "ab12".
    key = ascii_lower(pk);
  }

  const auto bound = s.services.identity->bound_account_user_id();
  const bool private_account = (h.account_user_id && starts_private(*h.account_user_id)) ||
                               (bound && starts_private(*bound));
  const bool trust = h.trust_this_device.value_or(false);
  const std::optional<std::string> account = lease_account(s, h, key);

  auto direct_admit = [&] {
    const bool enrolled = enroll(s, trust, key, h.client_id, h.client_name, h.client_platform);
    return admit(s, key, h.client_name, h.client_platform, account, enrolled, trust);
  };
  // Same-account entry compares the account proven by the lease, never the id the hello claims. A
  // private bound account does not qualify.
  if (account && bound && !starts_private(*bound) && *account == *bound) return direct_admit();
  if (!s.services.security->requires_verification_for(opt_view(account), private_account || s.self_hosted_relay,
                                                      s.lan_peer))
    return direct_admit();

  const auto now_unix = unix_now_secs();
  // A ticket that does not verify with the lease account is tried again with none, so a ticket
  // made out without an account still counts.
  bool ticket_ok = verify_host_reconnect_ticket(id.host_id, opt_view(account), opt_view(key),
                                                opt_view(h.reconnect_ticket), s.transcript_id, now_unix);
  if (!ticket_ok && account)
    ticket_ok = verify_host_reconnect_ticket(id.host_id, std::nullopt, opt_view(key),
                                             opt_view(h.reconnect_ticket), s.transcript_id, now_unix);
  // Order matters when both hold: the trusted key is looked at first and reports the device as
  // enrolled, while a ticket alone reports it as not enrolled. Neither way asks the PIN lockout.
  if (key && s.services.security->verify_trusted_controller(*key))
    return admit(s, key, h.client_name, h.client_platform, account, true, trust);
  if (ticket_ok) return admit(s, key, h.client_name, h.client_platform, account, false, trust);

  const bool has_credential = s.services.security->has_credential_auth();
  const bool allows_approval = s.services.security->allows_manual_approval();
  if (!has_credential && !allows_approval) {
    s.authenticated = false;
    s.services.security->on_security_event("auth_remote_control_disabled", s.session_id,
                                           fmt::format("client={} platform={}", h.client_name, h.client_platform));
    return refuse("remote_control_disabled",
                  "被控端未设置安全码或连接密码且不支持手动授权，已拒绝远控连接", true);
  }

  const std::string_view binding =
      h.pin_channel_binding_hex ? trim_white_space(*h.pin_channel_binding_hex) : "";
  if (!binding.empty()) {
    // The lockout comes before the proof is checked, so while it lasts even a correct PIN is
    // refused.
    if (auto locked = s.guard->check_pin_lockout_remaining_secs(s.peer_ip, opt_view(key))) {
      s.services.security->on_security_event("auth_brute_force_locked", s.session_id,
                                             fmt::format("client={} retry_after_s={}", h.client_name, *locked));
      return refuse("rate_limited",
                    fmt::format("检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 {} "
                                "秒后重试；已信任配对设备不受影响）",
                                *locked),
                    true);
    }
    if (s.services.security->verify_pin_channel_bound(*s.transcript_id, binding)) {
      s.guard->clear_bucket(s.peer_ip, opt_view(key));
      const bool enrolled = enroll(s, trust, key, h.client_id, h.client_name, h.client_platform);
      s.services.security->on_security_event("auth_pin_verified", s.session_id,
                                             fmt::format("client={} enrolled={}", h.client_name, enrolled));
      return admit(s, key, h.client_name, h.client_platform, account, enrolled, trust);
    }
    s.authenticated = false;
    // Two counters run here: one in the session, one in the guard by peer address and key. Without
    // a lock, failures 1 and 2 leave the connection open for another try and the third closes it;
    // a lock closes it at once. The session's count goes on across hellos until an admission
    // resets it.
    const auto failures = count_failure(s);
    const PinFailure f = s.guard->record_pin_failure(s.peer_ip, opt_view(key));
    const auto detail = fmt::format("client={} locked_s={}", h.client_name, f.lock_secs.value_or(0));
    s.services.security->on_security_event("auth_pin_failed", s.session_id, detail);
    if (!f.lock_secs && failures < 3) return refuse("invalid_pin_or_token", "安全码或连接密码错误", false);
    if (f.lock_secs)
      return refuse("rate_limited",
                    fmt::format("安全码或连接密码错误次数过多，已触发防爆破保护锁定 {} 秒", *f.lock_secs),
                    true);
    return refuse("rate_limited", "安全码或连接密码连续错误次数过多，连接已关闭", true);
  }

  // From here no proof was sent, and only the host user or a later PIN can let the controller in.
  // A session that was authenticated before loses that state until then.
  s.authenticated = false;
  std::optional<ManualApprovalTicket> approval;
  SourceLimiter::Permit permit;
  if (allows_approval) {
    // A peer may keep only a few approval prompts open on the host user's screen.
    if (auto p = s.admission->pending_approvals->try_acquire(s.peer_ip)) {
      ManualApprovalAsk ask;
      ask.controller_id = h.client_id;
      ask.controller_name = h.client_name;
      ask.controller_platform = h.client_platform;
      ask.origin = origin_text(s, private_account);
      ask.label = fmt::format("{} [E2EE #{}{}]", ask.origin, e2ee::transcript_sas_code(*s.transcript_id),
                              key ? " · Key " + e2ee::ed25519_pubkey_fingerprint(*key) : std::string());
      approval = s.services.security->enqueue_manual_approval(ask);
      // The slot goes along only with an approval that was really opened; otherwise p gives it
      // back at the end of this block.
      if (approval) permit = std::move(*p);
    }
  }
  // With no prompt open and a controller that will not follow up, nothing could settle a pending
  // entry. The connection stays open, so a new Hello with a proof can follow.
  if (!approval && !h.interactive_auth)
    return refuse("pin_or_token_required", "pin_or_token_required: 请输入被控端安全码或连接密码", false);

  PendingHandshakeAuth pending;
  pending.client_id = h.client_id;
  pending.client_name = h.client_name;
  pending.client_platform = h.client_platform;
  pending.lease_account_id = account;
  pending.controller_key = key;
  pending.trust = trust;
  pending.deadline = SteadyClock::now() + s.options->timings.approval;
  if (approval) {
    pending.request_id = approval->approval_id;
    // The permit travels inside the open approval, so the slot stays taken while the prompt is
    // open.
    pending.approval = OpenApproval(s.services.security, approval->approval_id, std::move(permit));
    approval->decision.set_waker(s.waker);
    pending.decision.emplace(std::move(approval->decision));
  } else {
    pending.request_id = fresh_request_id();
  }
  const bool approval_active = approval.has_value();
  RequestOutcome out;
  // Must come before the move below, which takes request_id along. A controller without
  // interactive_auth gets no reply yet; the first one comes when the entry is settled.
  if (h.interactive_auth) out.replies.emplace_back(auth_pending_event(s, pending.request_id, approval_active));
  s.pending_auth.emplace(std::move(pending));
  s.waker->poke();  // the loop arms the new deadline
  return out;
}

RequestOutcome handle_submit_auth(HostSessionState& s, const proto::messages::req::SubmitAuth& sub) {
  // A PIN can arrive just after the host user approved, so this answers with success instead of an
  // error.
  if (s.authenticated) {
    RequestOutcome out;
    out.replies.emplace_back(evt::ActionOk{"submit_auth", "already_authenticated"});
    return out;
  }
  if (!s.transcript_id)
    return refuse("e2ee_required", "SubmitAuth requires an established E2EE session", true);
  if (!s.pending_auth) return refuse("unauthorized", "no pending authentication handshake", true);

  const std::optional<std::string> key = s.pending_auth->controller_key;
  if (auto locked = s.guard->check_pin_lockout_remaining_secs(s.peer_ip, opt_view(key))) {
    const std::string name = s.pending_auth->client_name;
    s.pending_auth.reset();
    s.services.security->on_security_event("auth_brute_force_locked", s.session_id,
                                           fmt::format("client={} retry_after_s={}", name, *locked));
    return refuse("rate_limited",
                  fmt::format("检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 {} 秒后重试）", *locked),
                  true);
  }
  // An empty proof counts as a failed try here, whereas in a hello it means that no PIN was sent.
  const std::string_view proof = trim_white_space(sub.pin_channel_binding_hex);
  if (!proof.empty() && s.services.security->verify_pin_channel_bound(*s.transcript_id, proof)) {
    // Taken out of the slot first, since its names, account and trust choice are needed for the
    // admission. cancel_now then withdraws the prompt, which has nothing left to decide.
    PendingHandshakeAuth p = std::move(*s.pending_auth);
    s.pending_auth.reset();
    p.cancel_now();
    s.guard->clear_bucket(s.peer_ip, opt_view(key));
    // The choice sent with the PIN wins over the one in the hello: true there and false here means
    // no enrolment.
    const bool trust = sub.trust_this_device.value_or(p.trust);
    const bool enrolled = enroll(s, trust, key, p.client_id, p.client_name, p.client_platform);
    s.services.security->on_security_event("auth_pin_verified", s.session_id,
                                           fmt::format("client={} enrolled={}", p.client_name, enrolled));
    return admit(s, key, p.client_name, p.client_platform, p.lease_account_id, enrolled, trust);
  }
  const auto failures = count_failure(s);
  const PinFailure f = s.guard->record_pin_failure(s.peer_ip, opt_view(key));
  s.services.security->on_security_event(
      "auth_pin_failed", s.session_id,
      fmt::format("client={} locked_s={}", s.pending_auth->client_name, f.lock_secs.value_or(0)));
  // The pending entry stays on failures 1 and 2, so the controller can try again and the host user
  // can still approve. Past that it is dropped, after the event above has read its client name.
  if (!f.lock_secs && failures < 3)
    return refuse("invalid_pin_or_token", "安全码或连接密码错误，请重新输入或在被控端点击同意", false);
  s.pending_auth.reset();
  if (f.lock_secs)
    return refuse("rate_limited",
                  fmt::format("安全码或连接密码错误次数过多，已触发防爆破保护锁定 {} 秒", *f.lock_secs), true);
  // The same code as a third failure in hello: one answer for one situation.
  return refuse("rate_limited", "安全码或连接密码连续错误次数过多，连接已关闭", true);
}

// No value means that nothing is pending or that the wait goes on. The decision is looked at
// before the deadline, so an approval that is ready when time runs out still admits the
// controller.
std::optional<PendingResolution> poll_pending_auth(HostSessionState& s, SteadyTime now) {
  if (!s.pending_auth) return std::nullopt;
  PendingHandshakeAuth& p = *s.pending_auth;
  if (p.decision) {
    ApprovalDecision d{};
    const auto polled = p.decision->poll(d);
    if (polled == OneShot<ApprovalDecision>::Poll::ready && d == ApprovalDecision::approve &&
        s.transcript_id) {
      // The entry is moved out because admit needs its fields after the slot is emptied. Marking
      // it resolved tells it that no open request is left to withdraw.
      PendingHandshakeAuth taken = std::move(p);
      s.pending_auth.reset();
      taken.mark_resolved();
      // The host user approved this one session and was asked nothing about trusting the
      // device: the controller's own wish to be trusted would let it in without asking
      // from then on, so an approval never enrols it.
      const bool enrolled = false;
      s.services.security->on_security_event("auth_manual_approved", s.session_id,
                                             fmt::format("client={} enrolled={}", taken.client_name, enrolled));
      RequestOutcome admitted = admit(s, taken.controller_key, taken.client_name, taken.client_platform,
                                      taken.lease_account_id, enrolled, taken.trust);
      PendingResolution r;
      r.deferred_welcome = std::get<evt::Welcome>(std::move(admitted.replies.front()));
      return r;
    }
    // Anything but pending ends the wait: a rejection, or a decision that can no longer come.
    if (polled != OneShot<ApprovalDecision>::Poll::pending) {
      const std::string name = p.client_name;
      p.mark_resolved();
      s.pending_auth.reset();
      s.services.security->on_security_event("auth_manual_rejected", s.session_id, fmt::format("client={}", name));
      PendingResolution r;
      r.refusal = error_reply("manual_rejected", "被控端已拒绝或超时未确认本次远控申请");
      r.close = true;
      return r;
    }
  }
  // Also ends entries without a decision, which wait only for a PIN.
  if (now >= p.deadline) {
    const std::string name = p.client_name;
    s.pending_auth.reset();  // withdraws the open request
    s.services.security->on_security_event("auth_manual_timeout", s.session_id, fmt::format("client={}", name));
    PendingResolution r;
    r.refusal = error_reply("manual_rejected", "被控端超时未确认本次远控申请");
    r.close = true;
    return r;
  }
  return std::nullopt;
}

}  // namespace tavo::remote::server
