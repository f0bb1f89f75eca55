// The connect road against a scripted host over loopback: what the controller sends, the
// host's possible first answers, the wait for the host's decision, and every outcome text.

#include <gtest/gtest.h>

#include <functional>

#include "client_test_support.hpp"
#include "proto/messages/event_reader.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/e2ee/binding.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace pm = proto::messages;
using HostScript = std::function<asio::awaitable<Result<void>>(FakeHost&)>;

// The span only borrows the text, so `s` must stay alive until the frame is sent; the callers
// below pass string literals, which do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, the version digit 4 at index
// 14 and one of 8, 9, a or b (the variant) at index 19.
bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') return false;
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Every frame after the handshake's init frame is a sealed record or a control frame;
// nothing the user typed appears anywhere.
void expect_no_plaintext(const std::vector<test::RecordedFrame>& frames, std::string_view secret) {
  // An ASSERT leaves only this helper, which is why it returns void; it keeps `frames[0]` below
  // from reading an empty vector.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].kind, ws::WsFrameKind::binary);
  EXPECT_TRUE(e2ee::is_client_e2ee_init_frame(frames[0].bytes()));
  for (std::size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = frames[i];
    // Control frames such as Close may appear between records, so the kind is not required to be
    // binary; only text is ruled out.
    EXPECT_NE(f.kind, ws::WsFrameKind::text);
    if (f.kind == ws::WsFrameKind::binary) {
      // Strictly greater, because a record of exactly the overhead would carry no content. The
      // ASSERT also guards the access to the first byte.
      ASSERT_GT(f.payload.size(), e2ee::kRecordOverhead);
      EXPECT_EQ(static_cast<std::uint8_t>(f.payload[0]), e2ee::kRecordMarker);
    }
    // Runs on control frames too, so a secret placed in a Close reason would also be found.
    EXPECT_EQ(f.payload.find(secret), std::string::npos);
    EXPECT_EQ(f.payload.find("\"method\""), std::string::npos);
  }
}

// Follows one session from hello to disconnect, then compares three views of it: what the host
// read, what the session reports, and what the controller's context stored.
TEST(ControllerConnect, ImmediateWelcomeGivesASessionAndSendsOnlySealedRecords) {
  ClientHarness h;
  const auto identity = test::fresh_host_identity();
  pm::req::Hello seen;
  e2ee::TranscriptId transcript{};
  std::vector<test::RecordedFrame> frames;

  auto host = [&](FakeHost& fh) -> asio::awaitable<Result<bool>> {
    TRY_CO(auto accepted, co_await accept_hello(fh));
    auto& [conn, hello] = accepted;
    // The script writes these captured variables on a runtime worker. The test thread reads them
    // only after `run_both` has taken both results, and the futures order those accesses without a
    // lock.
    seen = hello;
    transcript = conn.transcript();
    auto w = conn.welcome("host-welcome", identity);
    w.reconnect_ticket = "1767225600.abcdef";
    w.trusted_device_enrolled = true;
    TRY_CO_VOID(co_await conn.send_event(w));
    TRY_CO(auto call, co_await conn.recv_request());
    // The hello is not counted as an RPC: the first call on a fresh session carries req_id 1.
    if (!std::holds_alternative<pm::req::ListTargets>(call.first) || call.second != 1) {
      co_return fail("expected list_targets with req_id 1");
    }
    // The reply repeats the id of the call, which ties it to the `call_rpc` waiting on the
    // controller's side.
    TRY_CO_VOID(co_await conn.send_event(targets_event(), call.second));
    TRY_CO(auto closed, co_await conn.wait_end());
    // Copied after the controller has ended the connection, so the RPC record is among the frames
    // checked at the end of the test.
    frames = conn.received();
    co_return closed;
  };
  auto controller = [&]() -> asio::awaitable<Result<TrpRemoteClient::Ptr>> {
    auto req = h.request();
    // The blanks are deliberate: the binding is verified against "1234" below, so it passes only
    // if the secret is trimmed before the proof is made.
    req.secret.emplace(" 1234 ");
    TRY_CO(auto s, co_await TrpRemoteClient::connect_with_account(std::move(req)));
    TRY_CO(auto reply, co_await s->call_rpc(pm::req::ListTargets{}, 5));
    if (!std::holds_alternative<pm::evt::TargetsSnapshot>(reply)) co_return fail("wrong reply");
    // Must come before the return. The host script sits in `wait_end`, and `run_both` waits for
    // the host first, so without a disconnect the step would run into its time limit.
    s->disconnect();
    co_return s;
  };
  auto [client, closed] = h.run_both(controller(), host(h.host()));
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed) << "a local disconnect sends a Close frame";

  // The session is already disconnected here; the identity learned from the welcome stays readable
  // as long as the pointer is held.
  const auto& s = *client;
  EXPECT_EQ(s->host_id(), "host-welcome");
  EXPECT_EQ(s->host_name(), "Fake Host");
  EXPECT_EQ(s->host_identity_key(), identity.pubkey_hex());
  EXPECT_TRUE(s->is_e2ee());
  EXPECT_TRUE(s->trusted_device_enrolled());
  EXPECT_FALSE(s->is_connected());
  // No key was pinned before this connect, so the first welcome whose signature verifies sets the
  // pin for its host id.
  EXPECT_EQ(h.controller().pinned_hosts.get("host-welcome"), identity.pubkey_hex());
  // One ticket is filed under two keys, by host id and by endpoint address, so a later connect can
  // find it knowing only one of them.
  EXPECT_EQ(h.controller().tickets.lookup("hid:host-welcome"), "1767225600.abcdef");
  EXPECT_EQ(h.controller().tickets.lookup("ep:" + h.host().address()), "1767225600.abcdef");

  EXPECT_TRUE(is_uuid_v4(seen.client_id)) << seen.client_id;
  EXPECT_EQ(seen.client_name, "Test Phone");
  EXPECT_EQ(seen.client_platform, "ios");
  // The typed secret does not travel in the hello even though the hello is sealed; the host gets
  // only a proof bound to this handshake's transcript.
  EXPECT_EQ(seen.security_pin, std::nullopt);
  EXPECT_EQ(seen.account_token, std::nullopt);
  EXPECT_EQ(seen.trust_this_device, false);
  EXPECT_TRUE(seen.interactive_auth);
  EXPECT_EQ(seen.reconnect_ticket, std::nullopt);
  ASSERT_TRUE(seen.pin_channel_binding_hex);
  // `transcript` is the host's own value, so this passes only when both ends derived the same one.
  // A proof made for another handshake would not verify.
  EXPECT_TRUE(e2ee::verify_exact_pin_channel_binding(transcript, *seen.pin_channel_binding_hex, "1234"));
  ASSERT_TRUE(seen.controller_pubkey_hex && seen.controller_transcript_sig_hex);
  // The signature covers the client id together with the transcript, so neither can be swapped
  // without failing here.
  EXPECT_TRUE(e2ee::verify_controller_transcript_signature(
      *seen.controller_pubkey_hex, transcript, seen.client_id, *seen.controller_transcript_sig_hex));
  expect_no_plaintext(frames, "1234");
}

TEST(ControllerConnect, CachedTicketIsBoundToEachNewTranscript) {
  ClientHarness h;
  // One identity serves all three rounds: a different key under the same host id would be refused
  // as a changed host key.
  const auto identity = test::fresh_host_identity();
  const std::string ticket = "1767225600.ticket";
  std::vector<std::pair<std::optional<std::string>, e2ee::TranscriptId>> hellos;

  auto host = [&](FakeHost& fh) -> asio::awaitable<Result<void>> {
    TRY_CO(auto accepted, co_await accept_hello(fh));
    auto& [conn, hello] = accepted;
    // Each round appends its pair, so index 0 is the connect without a ticket and indexes 1 and 2
    // are the reconnects. The harness, and with it the ticket cache, lives across the rounds.
    hellos.emplace_back(hello.reconnect_ticket, conn.transcript());
    auto w = conn.welcome("host-ticket", identity);
    w.reconnect_ticket = ticket;
    TRY_CO_VOID(co_await conn.send_event(w));
    (void)co_await conn.wait_end();
    co_return Result<void>{};
  };
  auto controller = [&](std::optional<std::string> expected) -> asio::awaitable<Result<void>> {
    auto req = h.request();
    req.expected_host_id = std::move(expected);
    TRY_CO(auto s, co_await TrpRemoteClient::connect_with_account(std::move(req)));
    s->disconnect();
    co_return Result<void>{};
  };
  for (int i = 0; i < 3; ++i) {
    // The second finds the ticket by address; the third by the expected host id.
    auto [c, hs] = h.run_both(controller(i == 2 ? std::optional<std::string>("host-ticket") : std::nullopt),
                              host(h.host()));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(hs) << hs.error();
  }
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(hellos.size(), 3U);
  EXPECT_EQ(hellos[0].first, std::nullopt);
  std::string proofs[2];
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(hellos[i].first);
    const std::string& sent = *hellos[i].first;
    ASSERT_TRUE(sent.starts_with(ticket + ":"));
    // The hello carries "ticket:proof". The ticket here has 17 characters, so the colon is at
    // index 17 and the proof starts at 18.
    proofs[i - 1] = sent.substr(ticket.size() + 1);
    EXPECT_TRUE(e2ee::verify_exact_pin_channel_binding(hellos[i].second, proofs[i - 1], ticket));
  }
  // Same ticket, different transcripts: equal proofs would mean that a proof seen once could be
  // replayed on another connection.
  EXPECT_NE(proofs[0], proofs[1]);
}

// Both sides are started with `start` instead of `run_both`, because the test thread has to act in
// between: it reads the notice and submits two PINs while the connect is still waiting.
TEST(ControllerConnect, WrongPinThenRightPinOverTheWait) {
  ClientHarness h;
  // Declared after the harness so that it is destroyed first; its destructor still uses the
  // harness's controller context to remove the notifier.
  NoticeBox notices(h.controller());
  const auto identity = test::fresh_host_identity();
  std::vector<pm::req::SubmitAuth> submits;
  std::vector<test::RecordedFrame> frames;

  auto host = [&](FakeHost& fh) -> asio::awaitable<Result<void>> {
    TRY_CO(auto accepted, co_await accept_hello(fh));
    auto& [conn, hello] = accepted;
    if (hello.pin_channel_binding_hex) co_return fail("no PIN was typed yet");
    TRY_CO_VOID(co_await conn.send_event(auth_pending_event("host-pin", "auth_1", 30, true, false)));
    // Each turn takes one submission. "1111" does not verify against the transcript and is
    // answered with an error event; "2468" leaves the loop and leads to the welcome. The host
    // never sees the typed digits, only their binding.
    for (;;) {
      TRY_CO(auto req, co_await conn.recv_request());
      auto* submit = std::get_if<pm::req::SubmitAuth>(&req.first);
      if (!submit) co_return fail("expected submit_auth");
      submits.push_back(*submit);
      if (e2ee::verify_exact_pin_channel_binding(conn.transcript(), submit->pin_channel_binding_hex, "2468")) break;
      // While a submission is open, this error goes to its submitter and the wait goes on. With
      // none open the same code ends the connect, as the failure table below shows.
      TRY_CO_VOID(co_await conn.send_event(
          error_event("invalid_pin_or_token", "安全码或连接密码错误，请重新输入或在被控端点击同意")));
    }
    TRY_CO_VOID(co_await conn.send_event(conn.welcome("host-pin", identity)));
    (void)co_await conn.wait_end();
    frames = conn.received();
    co_return Result<void>{};
  };
  auto hf = h.start(host(h.host()));
  auto connecting = h.start(TrpRemoteClient::connect_with_account(h.request()));

  const AuthPendingNotice notice = notices.wait();
  EXPECT_TRUE(notice.attempt_id.starts_with("att_"));
  // "att_" and 16 more characters, the form of an id made by the controller when the request
  // brings none.
  EXPECT_EQ(notice.attempt_id.size(), 20U);
  EXPECT_EQ(notice, (AuthPendingNotice{notice.attempt_id, "host-pin", "Host host-pin", "auth_1", 30, true, false}));

  PendingAuthRegistry& waits = h.controller().pending_auth;
  // Names the wait by attempt id. The second submission leaves that out and names it by host id,
  // so both ways of finding the same wait are used.
  auto wrong = h.run(submit_pending_auth(waits, notice.attempt_id, std::nullopt, "1111", std::nullopt));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "安全码或连接密码错误，请重新输入或在被控端点击同意");
  auto right = h.run(submit_pending_auth(waits, std::nullopt, std::string("host-pin"), " 2468 ", true));
  EXPECT_TRUE(right) << right.error();

  auto s = ClientHarness::get(connecting);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->host_id(), "host-pin");
  // The finished connect has removed its own entry; a leftover one would accept submissions for a
  // wait that is over.
  EXPECT_EQ(h.controller().pending_auth.size(), 0U);
  (*s)->disconnect();
  // The script returns only after the disconnect above, and its result must be taken before
  // `submits` and `frames` are read, since the script fills them on a worker.
  auto hr = ClientHarness::get(hf);
  ASSERT_TRUE(hr) << hr.error();
  ASSERT_EQ(submits.size(), 2U);
  // An unset choice stays unset on the wire instead of turning into false, so the host can tell
  // "not said" from "no".
  EXPECT_EQ(submits[0].trust_this_device, std::nullopt);
  EXPECT_EQ(submits[1].trust_this_device, true);
  expect_no_plaintext(frames, "2468");
}

TEST(ControllerConnect, CancelEndsTheWaitAndAnswersThePendingSubmission) {
  ClientHarness h;
  NoticeBox notices(h.controller());
  Signal got_submit;
  auto host = [&](FakeHost& fh) -> asio::awaitable<Result<bool>> {
    TRY_CO(auto accepted, co_await accept_hello(fh));
    auto& conn = accepted.first;
    TRY_CO_VOID(co_await conn.send_event(auth_pending_event("host-c", "auth_2", 30, false, true)));
    TRY_CO(auto req, co_await conn.recv_request());
    // Raised once the submission has arrived and deliberately left unanswered, so the cancel below
    // meets a submission that is truly in flight.
    got_submit.raise();
    co_return co_await conn.wait_end();
  };
  auto hf = h.start(host(h.host()));
  auto req = h.request();
  req.attempt_id = "mine-1";
  auto connecting = h.start(TrpRemoteClient::connect_with_account(std::move(req)));
  EXPECT_EQ(notices.wait().attempt_id, "mine-1");

  PendingAuthRegistry& waits = h.controller().pending_auth;
  auto submitted = h.start(submit_pending_auth(waits, std::string("mine-1"), std::nullopt, "9999", std::nullopt));
  got_submit.wait();
  // An id that matches no wait returns false and leaves the running wait alone, which the
  // successful cancel on the next line relies on.
  EXPECT_FALSE(waits.cancel(std::string_view("other-attempt"), std::nullopt));
  EXPECT_TRUE(waits.cancel(std::string_view("mine-1"), std::nullopt));

  const std::string cancelled = "connection_cancelled: 已取消远控连接验证";
  auto s = ClientHarness::get(connecting);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), cancelled);
  auto sub = ClientHarness::get(submitted);
  ASSERT_FALSE(sub);
  // The connect and the open submission end with the same text, so neither caller is left waiting
  // for a reply that will not come.
  EXPECT_EQ(sub.error(), cancelled);
  auto closed = ClientHarness::get(hf);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed);
  // The attempt is gone from the registry by now, so a late submission is told that the
  // verification has ended instead of reaching a connection.
  auto late = h.run(submit_pending_auth(waits, std::string("mine-1"), std::nullopt, "9999", std::nullopt));
  EXPECT_EQ(late.error(), "当前远控连接验证已结束或超时，请重新发起连接");
}

// Nobody listens for notices, yet the connect keeps waiting, because this host asks for approval
// on its own side (the last flag is true). Only a pending that needs a typed credential fails at
// once without a notifier.
TEST(ControllerConnect, DeadlineEndsAnApprovalWaitWithoutNotifier) {
  ClientHarness h;
  auto host = [&](FakeHost& fh) -> asio::awaitable<Result<bool>> {
    TRY_CO(auto accepted, co_await accept_hello(fh));
    auto& conn = accepted.first;
    TRY_CO_VOID(co_await conn.send_event(auth_pending_event("host-d", "auth_3", 0, false, true)));
    co_return co_await conn.wait_end();
  };
  auto req = h.request();
  req.timings.approval_floor = 300ms;
  req.timings.approval_grace = 100ms;
  auto [s, closed] = h.run_both(TrpRemoteClient::connect_with_account(std::move(req)), host(h.host()));
  ASSERT_FALSE(s);
  // The 30 seconds in the text are not the time spent here: the host announces 0 and the test sets
  // a floor of 300 ms and a grace of 100 ms.
  EXPECT_EQ(s.error(), "manual_rejected: 等待被控端授权超时（30秒）");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed);
}

// ---- Every outcome text ------------------------------------------------------------------

struct FailureCase {
  const char* name;
  bool notifier;  // a front-end listens for pending authentication
  std::function<asio::awaitable<Result<void>>(FakeHostConn&)> host;  // after accept; then lingers
  std::string error;
};

// Brings the connection to the point where the controller waits for its first event. The hello is
// read and dropped, so the next thing a case sends is the host's first answer.
asio::awaitable<Result<void>> after_hello(FakeHostConn& conn) {
  TRY_CO_VOID(co_await conn.accept_e2ee());
  TRY_CO(auto r, co_await conn.recv_request());
  co_return Result<void>{};
}

// The pending event is the host's first sealed record, so anything a case sends afterwards is the
// second one, with sequence number 1.
asio::awaitable<Result<void>> pending_then(FakeHostConn& conn) {
  TRY_CO_VOID(co_await after_hello(conn));
  co_return co_await conn.send_event(auth_pending_event("host-f", "auth_f", 30, false, true));
}

// Holds the connection open until the controller leaves. Without it the connection would be let go
// when the script ends, and the cases about silence would see a closed stream instead of a
// timeout.
asio::awaitable<Result<void>> linger(FakeHostConn& conn) {
  (void)co_await conn.wait_end();
  co_return Result<void>{};
}

std::vector<FailureCase> failure_cases() {
  using C = FakeHostConn;
  // Shared and captured by value, because the lambdas run after this function has returned and are
  // copied along with their table entries.
  auto host_identity = std::make_shared<e2ee::HostIdentityKeypair>(test::fresh_host_identity());
  const pm::TrpRpcMessage snapshot = pm::evt::TargetsSnapshot{};
  const pm::TrpRpcMessage ok = pm::evt::ActionOk{"x", "y"};
  return {
      {"close before reply", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         // Takes the init frame raw and does not answer it, so the controller is still inside the
         // handshake when the close arrives.
         TRY_CO(auto f, co_await c.recv_frame());
         co_return co_await c.send_close();
       },
       "peer closed before E2EE handshake completed"},
      {"end before reply", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO(auto f, co_await c.recv_frame());
         co_return co_await c.end_stream();
       },
       "connection closed during E2EE handshake"},
      {"no reply", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO(auto f, co_await c.recv_frame());
         co_return Result<void>{};
       },
       "E2EE handshake timed out (plaintext TRP fallback is strictly forbidden)"},
      {"reply of the wrong type", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO(auto f, co_await c.recv_frame());
         std::array<std::uint8_t, 34> bad{0x7E, 0x01};
         co_return co_await c.send_frame(ws::opcode::binary, bad);
       },
       "invalid E2EE host handshake response"},
      {"text frame after hello", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // The content looks like a welcome, yet the frame type alone is enough for the refusal;
         // text is not accepted once the session is encrypted.
         co_return co_await c.send_frame(ws::opcode::text, bytes_of(R"({"event":"welcome"})"));
       },
       "rejected unencrypted text frame on E2EE relay session"},
      {"close after hello", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         co_return co_await c.send_close();
       },
       "connection closed by host during handshake"},
      {"end after hello", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         co_return co_await c.end_stream();
       },
       "connection closed during handshake"},
      {"silence after hello", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         co_return co_await after_hello(c);
       },
       "TRP handshake timed out"},
      {"record that does not open", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // The bytes after the first are zero, so the record claims sequence 0, which is the one
         // expected. It therefore passes the sequence check and fails at the tag.
         std::array<std::uint8_t, 40> junk{0x7F};
         co_return co_await c.send_frame(ws::opcode::binary, junk);
       },
       "E2EE authentication tag mismatch (tampered relay packet)"},
      {"unreadable first event", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // The record opens correctly but the welcome lacks its fields. The expected text comes
         // from calling `read_event` on the same JSON, so the case pins that the reader's error is
         // passed on unchanged.
         co_return co_await c.send_json(R"({"event":"welcome","data":{}})");
       },
       pm::read_event(R"({"event":"welcome","data":{}})").error()},
      {"host refuses", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // The blanks around code and message are trimmed before the two are joined as "code:
         // message".
         co_return co_await c.send_event(error_event(" rate_limited ", " too many attempts "));
       },
       "rate_limited: too many attempts"},
      {"host refuses as unauthorized", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // This code is the exception to that form: it is left out and the message stands alone.
         co_return co_await c.send_event(error_event("unauthorized", "authenticate first"));
       },
       "authenticate first"},
      {"first event neither welcome nor a decision", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         co_return co_await c.send_event(targets_event());
       },
       "unexpected handshake message: " + pm::event_text_form(snapshot)},
      {"welcome without attestation", false,
       [host_identity](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         auto w = c.welcome("host-f", *host_identity);
         // The public key stays in place and only the signature is missing, which gives a
         // different text from a signature that is present but wrong.
         w.host_transcript_sig_hex.reset();
         co_return co_await c.send_event(w);
       },
       "AUTH_HOST_KEY_MISMATCH: host did not provide a signed Ed25519 transcript attestation"},
      {"welcome with a signature by another key", false,
       [host_identity](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         auto w = c.welcome("host-f", *host_identity);
         // The signature still belongs to `host_identity` while the announced key is a fresh one,
         // so the two no longer fit together.
         w.host_identity_pubkey_hex = test::fresh_host_identity().pubkey_hex();
         co_return co_await c.send_event(w);
       },
       "AUTH_HOST_KEY_MISMATCH: Ed25519 host transcript signature verification failed"},
      {"welcome without a host id", false,
       [host_identity](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // An id made of blanks counts as no id at all.
         co_return co_await c.send_event(c.welcome("  ", *host_identity));
       },
       "HOST_IDENTITY_MISMATCH: 被控端未提供设备标识"},
      {"pending with nobody to answer", false,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await after_hello(c));
         // The host accepts only a credential here and no front end is installed to ask for one,
         // so the connect ends at once instead of waiting out the 30 seconds.
         co_return co_await c.send_event(auth_pending_event("host-f", "a", 30, true, false));
       },
       "pin_or_token_required: 请输入被控端安全码或连接密码"},
      {"wait: host closes", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         co_return co_await c.send_close();
       },
       "远控连接在等待授权期间已关闭"},
      {"wait: host ends the stream", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         co_return co_await c.end_stream();
       },
       "被控端已关闭验证连接"},
      {"wait: text frame", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         co_return co_await c.send_frame(ws::opcode::text, bytes_of("{}"));
       },
       "rejected unencrypted text frame on E2EE session"},
      {"wait: host rejects", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         co_return co_await c.send_event(error_event("manual_rejected", "被控端已拒绝或超时未确认本次远控申请"));
       },
       "manual_rejected: 被控端已拒绝或超时未确认本次远控申请"},
      {"wait: wrong PIN without a submission", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         // No submission is open to receive this error, so it ends the connect itself.
         co_return co_await c.send_event(error_event("invalid_pin_or_token", "安全码或连接密码错误"));
       },
       "invalid_pin_or_token: 安全码或连接密码错误"},
      {"wait: unexpected event", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         co_return co_await c.send_event(action_ok_event("x", "y"));
       },
       "unexpected auth message: " + pm::event_text_form(ok)},
      {"wait: record that does not open", true,
       [](C& c) -> asio::awaitable<Result<void>> {
         TRY_CO_VOID(co_await pending_then(c));
         // The second byte is read as the sequence number 5. The pending event already used 0, so
         // 1 is expected, and the mismatch is reported before the tag is tried.
         std::array<std::uint8_t, 40> junk{0x7F, 5};
         co_return co_await c.send_frame(ws::opcode::binary, junk);
       },
       "E2EE sequence mismatch (expected 1, got 5)"},
  };
}

TEST(ControllerConnect, EveryFailureHasItsText) {
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    // Optional because some cases depend on nobody listening. Placed after the harness, so the
    // notifier is removed while the controller context still exists.
    std::optional<NoticeBox> notices;
    if (c.notifier) notices.emplace(h.controller());
    auto host = [&](FakeHost& fh) -> asio::awaitable<Result<void>> {
      TRY_CO(auto conn, co_await fh.accept());
      // A step that fails inside a case returns here and shows up in the check of `hr`, so a
      // broken script is not mistaken for the expected failure.
      TRY_CO_VOID(co_await c.host(conn));
      co_return co_await linger(conn);
    };
    auto req = h.request();
    // The silent cases have to sit out one of these two limits in full; 300 ms each keeps the
    // whole table quick.
    req.timings.e2ee_reply_lan = 300ms;
    req.timings.first_event = 300ms;
    auto [s, hr] = h.run_both(TrpRemoteClient::connect_with_account(std::move(req)), host(h.host()));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_TRUE(hr) << hr.error();
    // Holds for the cases that had entered the wait as well: every way out of it must take its
    // entry out of the registry.
    EXPECT_EQ(h.controller().pending_auth.size(), 0U);
  }
}

TEST(ControllerConnect, AConnectWithoutAControllerContextDialsNothing) {
  ClientHarness h;
  auto req = h.request();
  req.controller.reset();
  bool reached = false;
  // Proves that the missing context is noticed before dialing, although the fake host is up and
  // its address is valid.
  req.on_reached = [&] { reached = true; };
  auto s = h.run(TrpRemoteClient::connect_with_account(std::move(req)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kNoControllerContext);
  EXPECT_FALSE(reached);
}

TEST(ControllerConnect, DialFailureNamesTheAddress) {
  ClientHarness h;
  std::string address;
  {
    // Borrows an address that was just in use: once this host is destroyed at the end of the
    // block, nothing listens there and the dial fails.
    FakeHost closed(h.strand());
    address = closed.address();
  }
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request(address)));
  ASSERT_FALSE(s);
  // Only the start is compared, since the rest is the system's own error text and differs between
  // platforms.
  EXPECT_TRUE(s.error().starts_with("failed to connect to " + address + ": ")) << s.error();
}

// ---- The host the caller asked for -------------------------------------------------------

TEST(ControllerConnect, AnotherHostThanExpectedIsRefused) {
  struct Case {
    const char* name;
    bool pending;  // the host answers auth_pending, else welcome
    const char* expected;
    std::string error;  // empty: the connect succeeds
  };
  // The message shows the expected id trimmed: the second case passes " host-a " and must give the
  // same text as the first.
  const std::string mismatch = "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 host-a，实际 host-b）";
  const Case cases[] = {
      {"auth_pending from another host", true, "host-a", mismatch},
      {"welcome from another host", false, " host-a ", mismatch},
      {"an expected id of blanks is no expectation", false, "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    const auto identity = test::fresh_host_identity();
    auto host = [&](FakeHost& fh) -> asio::awaitable<Result<bool>> {
      TRY_CO(auto accepted, co_await accept_hello(fh));
      auto& conn = accepted.first;
      if (c.pending) {
        // The id is compared as soon as the pending event names it, so a wrong host does not get
        // as far as asking the user for a PIN.
        TRY_CO_VOID(co_await conn.send_event(auth_pending_event("host-b", "r", 30, false, true)));
      } else {
        TRY_CO_VOID(co_await conn.send_event(conn.welcome("host-b", identity)));
      }
      co_return co_await conn.wait_end();
    };
    auto req = h.request();
    req.expected_host_id = c.expected;
    // This lambda is a temporary, gone before the coroutine finishes. That works because it
    // captures nothing and takes the request by value, which places it in the coroutine's own
    // frame.
    auto [s, closed] = h.run_both(
        [](ConnectRequest r) -> asio::awaitable<Result<TrpRemoteClient::Ptr>> {
          auto s = co_await TrpRemoteClient::connect_with_account(std::move(r));
          // Needed for the case that succeeds: the host script returns only when the controller
          // ends the connection.
          if (s) (*s)->disconnect();
          co_return s;
        }(std::move(req)),
        host(h.host()));
    ASSERT_TRUE(closed) << closed.error();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    // A refused host must leave no pin behind, or its key would count as known on a later connect.
    EXPECT_EQ(h.controller().pinned_hosts.get("host-b"), std::nullopt);
    if (c.pending) {
      EXPECT_TRUE(*closed) << "the refusal sends a Close frame";
    }
  }
}

TEST(ControllerConnect, AChangedHostKeyIsRefused) {
  ClientHarness h;
  const auto first = test::fresh_host_identity();
  const auto second = test::fresh_host_identity();
  // `id` is a reference held across suspensions, so both identities are locals of the test that
  // outlive each `run_both`.
  auto host = [&](FakeHost& fh, const e2ee::HostIdentityKeypair& id) -> asio::awaitable<Result<void>> {
    TRY_CO(auto accepted, co_await accept_hello(fh));
    TRY_CO_VOID(co_await accepted.first.send_event(accepted.first.welcome("host-pinned", id)));
    (void)co_await accepted.first.wait_end();
    co_return Result<void>{};
  };
  auto connect = [&]() -> asio::awaitable<Result<TrpRemoteClient::Ptr>> {
    auto s = co_await TrpRemoteClient::connect_with_account(h.request());
    if (s) (*s)->disconnect();
    co_return s;
  };
  // The first round pins `first` for this host id; the second presents the same id with another
  // key, which is correctly signed and still refused.
  auto [ok, h1] = h.run_both(connect(), host(h.host(), first));
  ASSERT_TRUE(ok) << ok.error();
  auto [refused, h2] = h.run_both(connect(), host(h.host(), second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "HOST_IDENTITY_MISMATCH");
  EXPECT_NE(refused.error().find("[HOST_KEY_CHANGED host=host-pinned"), std::string::npos)
      << refused.error();
  // The refusal keeps the old pin; replacing it would let the new key through on the next attempt.
  EXPECT_EQ(h.controller().pinned_hosts.get("host-pinned"), first.pubkey_hex());
}

TEST(ControllerConnect, CredentialRefusalsDropCachedTickets) {
  struct Case {
    pm::evt::Error answer;
    bool dropped;
  };
  // The second entry has an empty code and carries it at the start of the message instead, and
  // must be recognised all the same. Being rate limited says nothing about the ticket, so the last
  // one keeps it.
  const Case cases[] = {
      {{"invalid_pin_or_token", "安全码或连接密码错误"}, true},
      {{"", "pin_or_token_required: 请输入被控端安全码或连接密码"}, true},
      {{"rate_limited", "too many"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.code + c.answer.message);
    ClientHarness h;
    const std::string address = h.host().address();
    h.controller().tickets.store("tkt", address, "host-t", false);
    auto host = [&](FakeHost& fh) -> asio::awaitable<Result<void>> {
      TRY_CO(auto accepted, co_await accept_hello(fh));
      TRY_CO_VOID(co_await accepted.first.send_event(c.answer));
      (void)co_await accepted.first.wait_end();
      co_return Result<void>{};
    };
    auto req = h.request();
    // The error event names no host, so the request supplies the id under which the second cache
    // entry is filed.
    req.expected_host_id = "host-t";
    auto [s, hr] = h.run_both(TrpRemoteClient::connect_with_account(std::move(req)), host(h.host()));
    ASSERT_FALSE(s);
    // Both entries must share one fate: a ticket dropped by address but kept by host id would be
    // sent again on the next connect.
    EXPECT_EQ(h.controller().tickets.lookup("ep:" + address).has_value(), !c.dropped);
    EXPECT_EQ(h.controller().tickets.lookup("hid:host-t").has_value(), !c.dropped);
  }
}

}  // namespace
}  // namespace tavo::remote::client
