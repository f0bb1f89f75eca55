// The authentication of a controller over a real connection: a scripted controller on our
// WebSocket and E2EE code against the host server with a fake backend.

#include <functional>

#include "host_server_fixture.hpp"
#include "remote/server/brute_force_guard.hpp"
#include "remote/server/reconnect_ticket.hpp"

namespace tavo::test {
namespace {

namespace evt = msg::evt;

const e2ee::ControllerIdentityKeypair& identity() {
  static const auto id = *e2ee::ControllerIdentityKeypair::generate_ephemeral();
  return id;
}

struct Expect {
  std::string code;     // "" with welcome / pending
  std::string message;  // the error's text
  bool welcome = false;
  bool pending = false;
  bool closes = false;
  std::vector<std::string> events;  // security events, in order
};

struct HelloCase {
  std::string name;
  std::function<void(FakeHostBackend&)> setup;
  std::function<void(HelloOptions&)> hello;
  Expect expect;
};

class AuthOverWire : public HostServerTest {
 protected:
  // Sends one hello and checks the answer and whether the host closes.
  asio::awaitable<void> check(const HelloCase& c) {
    SCOPED_TRACE(c.name);
    auto ctl = co_await controller();
    CO_ASSERT_TRUE(ctl);
    HelloOptions o;
    o.identity = &identity();
    if (c.hello) c.hello(o);
    CO_ASSERT_TRUE(co_await ctl->send_request(ctl->hello(o), 7));
    HostSaid said = co_await ctl->next_event();
    CO_ASSERT_TRUE(said.kind == HostSaid::Kind::event);
    if (c.expect.welcome) {
      auto* w = said.as<evt::Welcome>();
      CO_ASSERT_TRUE(w != nullptr);
      EXPECT_EQ(w->host_id, backend_->identity.host_id);
      // The host proves its identity over this very transcript.
      CO_ASSERT_TRUE(w->host_identity_pubkey_hex && w->host_transcript_sig_hex);
      EXPECT_TRUE(e2ee::verify_host_transcript_signature(*w->host_identity_pubkey_hex, ctl->transcript(),
                                                         *w->host_transcript_sig_hex));
    } else if (c.expect.pending) {
      EXPECT_TRUE(said.as<evt::AuthPending>() != nullptr) << said.text;
    } else {
      auto* e = said.as<evt::Error>();
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->code, c.expect.code);
      EXPECT_EQ(e->message, c.expect.message);
    }
    EXPECT_EQ(said.req_id, std::optional<std::uint64_t>(7));
    EXPECT_EQ(backend_->security_event_names(), c.expect.events);
    if (c.expect.closes) {
      EXPECT_TRUE(co_await ctl->closed_within());
    } else {
      // Still open: the next request is answered.
      CO_ASSERT_TRUE(co_await ctl->send_request(submit_auth(""), 8));
      HostSaid again = co_await ctl->next_event();
      EXPECT_EQ(again.kind, HostSaid::Kind::event) << again.text;
    }
  }
};

TEST_F(AuthOverWire, EveryRefusalOfHelloWithItsCodeTextAndEnd) {
  const std::vector<HelloCase> cases = {
      {"own id comes back", {}, [&](HelloOptions& o) { o.client_id = "  " + backend_->identity.host_id + " "; },
       {"self_connection_forbidden", "不能远程连接本机自身（已自动拦截自连死循环）", false, false, true, {}}},
      {"backend refuses", [](FakeHostBackend& b) { b.refuse_connection = srv::CodeMessage{"host_busy", "busy now"}; },
       {}, {"host_busy", "busy now", false, false, true, {}}},
      {"forged signature", {}, [](HelloOptions& o) { o.bad_signature = true; },
       {"invalid_controller_signature", "主控端设备 Ed25519 身份签名校验失败，已拦截可疑连接", false, false, true,
        {"auth_invalid_controller_sig"}}},
      {"no way in", [](FakeHostBackend& b) { b.pin.reset(); }, {},
       {"remote_control_disabled", "被控端未设置安全码或连接密码且不支持手动授权，已拒绝远控连接", false, false,
        true, {"auth_remote_control_disabled"}}},
      {"no proof, not interactive", {}, [](HelloOptions& o) { o.interactive = false; },
       {"pin_or_token_required", "pin_or_token_required: 请输入被控端安全码或连接密码", false, false, false, {}}},
      {"no proof, interactive", {}, {}, {"", "", false, true, false, {}}},
      {"wrong PIN", {}, [](HelloOptions& o) { o.pin = "0000"; },
       {"invalid_pin_or_token", "安全码或连接密码错误", false, false, false, {"auth_pin_failed"}}},
      {"right PIN", {}, [](HelloOptions& o) { o.pin = "246810"; },
       {"", "", true, false, false, {"auth_pin_verified"}}},
      {"trusted key", [](FakeHostBackend& b) { b.trusted_keys.insert(identity().pubkey_hex()); }, {},
       {"", "", true, false, false, {}}},
      {"verification waived", [](FakeHostBackend& b) { b.requires_verification = false; }, {},
       {"", "", true, false, false, {}}},
  };
  ASSERT_TRUE(start());
  for (const auto& c : cases) {
    backend_->locked([&] {
      backend_->pin = "246810";
      backend_->refuse_connection.reset();
      backend_->trusted_keys.clear();
      backend_->requires_verification = true;
      backend_->security_events.clear();
      if (c.setup) c.setup(*backend_);
      return 0;
    });
    run([&] { return check(c); });
  }
}

TEST_F(AuthOverWire, FramesOtherThanTheHandshakeEndTheConnectionUnanswered) {
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    // A plain JSON hello before any handshake.
    auto plain = co_await ScriptedController::open(url_);
    CO_ASSERT_TRUE(plain);
    (void)co_await plain->conn().write_text(R"({"method":"list_targets"})");
    HostSaid s = co_await plain->next();
    EXPECT_TRUE(s.closed()) << s.text;

    // A second init frame after the handshake is opened as a record and fails.
    auto again = co_await controller();
    CO_ASSERT_TRUE(again);
    auto hs = e2ee::E2eeClientHandshake::start();
    (void)co_await again->conn().write_binary(hs->init_frame());
    EXPECT_TRUE((co_await again->next()).closed());

    // A text frame after the handshake.
    auto text = co_await controller();
    CO_ASSERT_TRUE(text);
    (void)co_await text->conn().write_text(R"({"method":"list_targets"})");
    EXPECT_TRUE((co_await text->next()).closed());
  });
}

TEST_F(AuthOverWire, RequestsBeforeHelloAreRefusedAndTheConnectionStays) {
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto ctl = co_await controller();
    CO_ASSERT_TRUE(ctl);
    for (std::uint64_t id : {1, 2}) {
      CO_ASSERT_TRUE(co_await ctl->send_request(list_targets(), id));
      HostSaid s = co_await ctl->next_event();
      auto* e = s.as<evt::Error>();
      CO_ASSERT_TRUE(e);
      EXPECT_EQ(e->code, "unauthorized");
      EXPECT_EQ(e->message, "authenticate via Hello before invoking TRP commands");
      EXPECT_EQ(s.req_id, id);
    }
    // Unreadable JSON is answered too, without closing.
    CO_ASSERT_TRUE(co_await ctl->send_json(R"({"method":"no_such_method","req_id":3})"));
    HostSaid bad = co_await ctl->next_event();
    CO_ASSERT_TRUE(bad.as<evt::Error>());
    EXPECT_EQ(bad.as<evt::Error>()->code, "bad_request");
    EXPECT_EQ(bad.req_id, std::optional<std::uint64_t>(3));
    // submit_auth with nothing pending closes.
    CO_ASSERT_TRUE(co_await ctl->send_request(submit_auth("abc")));
    HostSaid s = co_await ctl->next_event();
    CO_ASSERT_TRUE(s.as<evt::Error>());
    EXPECT_EQ(s.as<evt::Error>()->message, "no pending authentication handshake");
    EXPECT_TRUE(co_await ctl->closed_within());
  });
}

TEST_F(AuthOverWire, ThirdWrongProofClosesWithTheSameCodeInHelloAndSubmitAuth) {
  backend_->pin = "246810";
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    // hello, hello, hello
    auto a = co_await controller();
    CO_ASSERT_TRUE(a);
    for (int i = 0; i < 3; ++i) {
      HelloOptions o;
      o.pin = "1111";
      CO_ASSERT_TRUE(co_await a->send_request(a->hello(o)));
      HostSaid s = co_await a->next_event();
      CO_ASSERT_TRUE(s.as<evt::Error>());
      EXPECT_EQ(s.as<evt::Error>()->code, i < 2 ? "invalid_pin_or_token" : "rate_limited");
      if (i == 2) {
        EXPECT_EQ(s.as<evt::Error>()->message, "安全码或连接密码连续错误次数过多，连接已关闭");
      }
    }
    EXPECT_TRUE(co_await a->closed_within());
    backend_->guard->reset_all();  // this is about one connection

    // hello without proof, then submit_auth three times.
    auto b = co_await controller();
    CO_ASSERT_TRUE(b);
    CO_ASSERT_TRUE(co_await b->send_request(b->hello({})));
    CO_ASSERT_TRUE((co_await b->next_event()).as<evt::AuthPending>());
    for (int i = 0; i < 3; ++i) {
      CO_ASSERT_TRUE(co_await b->send_request(
          submit_auth(e2ee::compute_pin_channel_binding(b->transcript(), "2222"))));
      HostSaid s = co_await b->next_event();
      CO_ASSERT_TRUE(s.as<evt::Error>());
      EXPECT_EQ(s.as<evt::Error>()->code, i < 2 ? "invalid_pin_or_token" : "rate_limited");
      EXPECT_EQ(s.as<evt::Error>()->message, i < 2 ? "安全码或连接密码错误，请重新输入或在被控端点击同意"
                                                   : "安全码或连接密码连续错误次数过多，连接已关闭");
    }
    EXPECT_TRUE(co_await b->closed_within());
  });
}

TEST_F(AuthOverWire, SubmitAuthAdmitsAndIsIdempotentAfterwards) {
  backend_->pin = "246810";
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    HelloOptions o;
    o.identity = &identity();
    CO_ASSERT_TRUE(co_await c->send_request(c->hello(o)));
    HostSaid p = co_await c->next_event();
    CO_ASSERT_TRUE(p.as<evt::AuthPending>());
    EXPECT_TRUE(p.as<evt::AuthPending>()->credential_accepted);
    EXPECT_FALSE(p.as<evt::AuthPending>()->manual_approval_active);
    EXPECT_EQ(p.as<evt::AuthPending>()->timeout_secs, 30);
    EXPECT_TRUE(p.as<evt::AuthPending>()->request_id.starts_with("auth_"));
    EXPECT_EQ(p.as<evt::AuthPending>()->request_id.size(), 21u);
    CO_ASSERT_TRUE(co_await c->send_request(
        submit_auth(e2ee::compute_pin_channel_binding(c->transcript(), "246810"), true), 4));
    HostSaid w = co_await c->next_event();
    CO_ASSERT_TRUE(w.as<evt::Welcome>());
    EXPECT_TRUE(w.as<evt::Welcome>()->trusted_device_enrolled);  // asked explicitly in submit_auth
    EXPECT_EQ(w.req_id, std::optional<std::uint64_t>(4));
    CO_ASSERT_TRUE(co_await c->send_request(submit_auth("x"), 5));
    HostSaid ok = co_await c->next_event();
    CO_ASSERT_TRUE(ok.as<evt::ActionOk>());
    EXPECT_EQ(ok.as<evt::ActionOk>()->detail, "already_authenticated");
    EXPECT_EQ(backend_->locked([&] { return backend_->connected.size(); }), 1u);
  });
}

TEST_F(AuthOverWire, FailedProofsLockTheHostAcrossConnections) {
  backend_->pin = "246810";
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    // Two wrong proofs per connection, never the third: only the guard can stop this.
    HelloOptions wrong;
    wrong.pin = "999999";
    const std::vector<std::string> codes = {"invalid_pin_or_token", "invalid_pin_or_token",  // 1, 2
                                            "invalid_pin_or_token", "invalid_pin_or_token",  // 3, 4
                                            "rate_limited"};                                 // 5
    for (std::size_t n = 0; n < codes.size(); n += 2) {
      auto c = co_await controller();
      CO_ASSERT_TRUE(c);
      for (std::size_t k = n; k < std::min(n + 2, codes.size()); ++k) {
        CO_ASSERT_TRUE(co_await c->send_request(c->hello(wrong)));
        HostSaid s = co_await c->next_event();
        CO_ASSERT_TRUE(s.as<evt::Error>());
        EXPECT_EQ(s.as<evt::Error>()->code, codes[k]) << "failure " << k + 1;
      }
      if (n == 4) {
        EXPECT_TRUE(co_await c->closed_within());
      }
    }
    // Locked: even the right PIN is not looked at, on a new connection.
    HelloOptions right;
    right.pin = "246810";
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->send_request(c->hello(right)));
    HostSaid locked = co_await c->next_event();
    CO_ASSERT_TRUE(locked.as<evt::Error>());
    EXPECT_EQ(locked.as<evt::Error>()->code, "rate_limited");
    EXPECT_TRUE(locked.as<evt::Error>()->message.starts_with("检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 "));
    EXPECT_TRUE(co_await c->closed_within());
    // A trusted controller is not affected by the lock.
    backend_->locked([&] { return backend_->trusted_keys.insert(identity().pubkey_hex()); });
    auto t = co_await controller();
    CO_ASSERT_TRUE(t);
    HelloOptions o;
    o.identity = &identity();
    CO_ASSERT_TRUE(co_await t->send_request(t->hello(o)));
    EXPECT_TRUE((co_await t->next_event()).as<evt::Welcome>());
  });
}

TEST_F(AuthOverWire, ManualApprovalApprovedRejectedAndTimedOut) {
  backend_->manual_approval = true;
  options_.timings.approval = 1500ms;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    HelloOptions o;
    o.identity = &identity();
    o.interactive = false;  // nothing is answered until the host user decides
    auto a = co_await controller();
    CO_ASSERT_TRUE(a);
    CO_ASSERT_TRUE(co_await a->send_request(a->hello(o), 1));
    EXPECT_EQ((co_await a->next_event(300ms)).kind, HostSaid::Kind::timeout);
    const auto ask = backend_->locked([&] { return backend_->approval_asks.back(); });
    EXPECT_EQ(ask.origin, "127.0.0.1");
    EXPECT_EQ(ask.label, "127.0.0.1 [E2EE #" + e2ee::transcript_sas_code(a->transcript()) + " · Key " +
                             e2ee::ed25519_pubkey_fingerprint(identity().pubkey_hex()) + "]");
    EXPECT_TRUE(backend_->decide("appr-1", srv::ApprovalDecision::approve));
    HostSaid w = co_await a->next_event();
    CO_ASSERT_TRUE(w.as<evt::Welcome>());
    EXPECT_EQ(w.req_id, std::nullopt);  // it answers no request

    o.interactive = true;
    auto r = co_await controller();
    CO_ASSERT_TRUE(r);
    CO_ASSERT_TRUE(co_await r->send_request(r->hello(o), 1));
    HostSaid pending = co_await r->next_event();
    CO_ASSERT_TRUE(pending.as<evt::AuthPending>());
    EXPECT_TRUE(pending.as<evt::AuthPending>()->manual_approval_active);
    EXPECT_EQ(pending.as<evt::AuthPending>()->request_id, "appr-2");
    EXPECT_TRUE(backend_->decide("appr-2", srv::ApprovalDecision::reject));
    HostSaid no = co_await r->next_event();
    CO_ASSERT_TRUE(no.as<evt::Error>());
    EXPECT_EQ(no.as<evt::Error>()->code, "manual_rejected");
    EXPECT_EQ(no.as<evt::Error>()->message, "被控端已拒绝或超时未确认本次远控申请");
    EXPECT_TRUE(co_await r->closed_within());

    auto t = co_await controller();
    CO_ASSERT_TRUE(t);
    CO_ASSERT_TRUE(co_await t->send_request(t->hello(o), 1));
    CO_ASSERT_TRUE((co_await t->next_event()).as<evt::AuthPending>());
    HostSaid late = co_await t->next_event(5s);
    CO_ASSERT_TRUE(late.as<evt::Error>());
    EXPECT_EQ(late.as<evt::Error>()->message, "被控端超时未确认本次远控申请");
    EXPECT_TRUE(co_await t->closed_within());
    EXPECT_EQ(backend_->locked([&] { return backend_->cancelled_approvals; }), std::vector<std::string>{"appr-3"});
    EXPECT_EQ(backend_->security_event_names(),
              (std::vector<std::string>{"auth_manual_approved", "auth_manual_rejected", "auth_manual_timeout"}));
  });
}

// The host user approves one session; a controller that asks to be trusted is not made a
// trusted device by that approval, so its next session asks the user again.
TEST_F(AuthOverWire, AnApprovalNeverMakesTheControllerTrusted) {
  backend_->manual_approval = true;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    HelloOptions o;
    o.identity = &identity();
    o.trust = true;
    auto a = co_await controller();
    CO_ASSERT_TRUE(a);
    CO_ASSERT_TRUE(co_await a->send_request(a->hello(o), 1));
    CO_ASSERT_TRUE((co_await a->next_event()).as<evt::AuthPending>());
    EXPECT_TRUE(backend_->decide("appr-1", srv::ApprovalDecision::approve));
    HostSaid w = co_await a->next_event();
    CO_ASSERT_TRUE(w.as<evt::Welcome>());
    EXPECT_FALSE(w.as<evt::Welcome>()->trusted_device_enrolled);
    EXPECT_TRUE(backend_->locked([&] { return backend_->enrolled.empty(); }));
    EXPECT_EQ(backend_->locked([&] { return backend_->security_events.back().detail; }),
              "client=Test Phone enrolled=false");

    auto b = co_await controller();
    CO_ASSERT_TRUE(b);
    CO_ASSERT_TRUE(co_await b->send_request(b->hello(o), 1));
    // The same device is asked about again.
    CO_ASSERT_TRUE((co_await b->next_event()).as<evt::AuthPending>());
  });
}

// One peer cannot fill the host with sessions that never authenticate, nor the host
// user's screen with approval prompts: both are capped per source address, and a slot
// comes back once its session is admitted or its prompt decided.
TEST_F(AuthOverWire, APeerHoldsOnlyAFewUnadmittedSessionsAndApprovalPrompts) {
  backend_->pin = "246810";
  backend_->manual_approval = true;
  options_.limits.unauthenticated_per_source = 3;
  options_.limits.pending_approvals_per_source = 1;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await controller();
    auto b = co_await controller();
    auto c = co_await controller();
    CO_ASSERT_TRUE(a && b && c);
    auto fourth = co_await controller();
    EXPECT_FALSE(fourth) << "a fourth unadmitted session from the same address";

    // Prompts: the first waits for the host user, the second is not shown.
    HelloOptions quiet;
    quiet.identity = &identity();
    quiet.interactive = false;
    CO_ASSERT_TRUE(co_await a->send_request(a->hello(quiet), 1));
    EXPECT_EQ((co_await a->next_event(300ms)).kind, HostSaid::Kind::timeout);
    CO_ASSERT_TRUE(co_await b->send_request(b->hello(quiet), 2));
    HostSaid refused = co_await b->next_event();
    CO_ASSERT_TRUE(refused.as<evt::Error>());
    EXPECT_EQ(refused.as<evt::Error>()->code, "pin_or_token_required");
    EXPECT_EQ(backend_->locked([&] { return backend_->approval_asks.size(); }), 1u);

    // The decision frees the prompt; the admission frees the session slot.
    EXPECT_TRUE(backend_->decide("appr-1", srv::ApprovalDecision::approve));
    CO_ASSERT_TRUE((co_await a->next_event()).as<evt::Welcome>());
    CO_ASSERT_TRUE(co_await c->send_request(c->hello(quiet), 3));
    EXPECT_EQ((co_await c->next_event(300ms)).kind, HostSaid::Kind::timeout);
    EXPECT_EQ(backend_->locked([&] { return backend_->approval_asks.size(); }), 2u);
    auto d = co_await controller();
    CO_ASSERT_TRUE(d);
    HelloOptions pin;
    pin.pin = "246810";
    CO_ASSERT_TRUE(co_await d->send_request(d->hello(pin), 4));
    EXPECT_TRUE((co_await d->next_event()).as<evt::Welcome>());
  });
}

TEST_F(AuthOverWire, ANewHelloWithdrawsTheApprovalShownForTheOldOne) {
  backend_->manual_approval = true;
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await controller();
    CO_ASSERT_TRUE(c);
    HelloOptions o;
    CO_ASSERT_TRUE(co_await c->send_request(c->hello(o)));
    CO_ASSERT_TRUE((co_await c->next_event()).as<evt::AuthPending>());
    CO_ASSERT_TRUE(co_await c->send_request(c->hello(o)));
    CO_ASSERT_TRUE((co_await c->next_event()).as<evt::AuthPending>());
    EXPECT_EQ(backend_->locked([&] { return backend_->cancelled_approvals; }), std::vector<std::string>{"appr-1"});
    // The end of the connection withdraws the second one.
    c.reset();
    // Polled until the host has seen the end (bounded: 30 s).
    for (int i = 0; i < 1500 && backend_->locked([&] { return backend_->cancelled_approvals.size(); }) < 2; ++i)
      co_await sleep_for(20ms);
    EXPECT_EQ(backend_->locked([&] { return backend_->cancelled_approvals; }),
              (std::vector<std::string>{"appr-1", "appr-2"}));
  });
}

TEST_F(AuthOverWire, ReconnectTicketAdmitsTheSameControllerOnceBoundToItsChannel) {
  backend_->pin = "246810";
  ASSERT_TRUE(start());
  run([&]() -> asio::awaitable<void> {
    HelloOptions o;
    o.identity = &identity();
    o.pin = "246810";
    o.trust = true;
    auto first = co_await controller();
    CO_ASSERT_TRUE(first);
    CO_ASSERT_TRUE(co_await first->send_request(first->hello(o)));
    HostSaid w = co_await first->next_event();
    CO_ASSERT_TRUE(w.as<evt::Welcome>() && w.as<evt::Welcome>()->reconnect_ticket);
    const std::string ticket = *w.as<evt::Welcome>()->reconnect_ticket;
    backend_->locked([&] {
      backend_->trusted_keys.clear();  // only the ticket can admit now
      return 0;
    });

    HelloOptions back;
    back.identity = &identity();
    back.ticket = ticket;
    back.interactive = false;
    auto second = co_await controller();
    CO_ASSERT_TRUE(second);
    const auto hello = second->hello(back);
    CO_ASSERT_TRUE(co_await second->send_request(hello));
    CO_ASSERT_TRUE((co_await second->next_event()).as<evt::Welcome>());

    // The same presentation replayed on another channel proves nothing.
    auto replay = co_await controller();
    CO_ASSERT_TRUE(replay);
    HelloOptions replayed = back;
    replayed.presentation = *hello.reconnect_ticket;
    CO_ASSERT_TRUE(co_await replay->send_request(replay->hello(replayed)));
    HostSaid r = co_await replay->next_event();
    CO_ASSERT_TRUE(r.as<evt::Error>());
    EXPECT_EQ(r.as<evt::Error>()->code, "pin_or_token_required");

    // Another controller key with the same ticket fails too.
    auto other_id = *e2ee::ControllerIdentityKeypair::generate_ephemeral();
    auto other = co_await controller();
    CO_ASSERT_TRUE(other);
    HelloOptions stolen = back;
    stolen.identity = &other_id;
    CO_ASSERT_TRUE(co_await other->send_request(other->hello(stolen)));
    EXPECT_TRUE((co_await other->next_event()).as<evt::Error>());

    // A new epoch kills it.
    srv::advance_host_reconnect_epoch();
    auto third = co_await controller();
    CO_ASSERT_TRUE(third);
    CO_ASSERT_TRUE(co_await third->send_request(third->hello(back)));
    EXPECT_TRUE((co_await third->next_event()).as<evt::Error>());
  });
}

}  // namespace
}  // namespace tavo::test
