#include "remote/client/connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/utf8.hpp"
#include "proto/messages/event_reader.hpp"
#include "proto/messages/text_form.hpp"
#include "remote/client/handshake_error.hpp"
#include "remote/client/pending_auth.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/client/strand_run.hpp"
#include "remote/e2ee/binding.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNobodyCanAnswer = "pin_or_token_required: 请输入被控端安全码或连接密码";
constexpr std::string_view kCancelled = "connection_cancelled: 已取消远控连接验证";
constexpr std::string_view kDeadline = "manual_rejected: 等待被控端授权超时（30秒）";
constexpr std::string_view kClosedByHost = "远控连接在等待授权期间已关闭";
constexpr std::string_view kEndOfStream = "被控端已关闭验证连接";
constexpr std::string_view kTextFrame = "rejected unencrypted text frame on E2EE session";
constexpr std::string_view kSuperseded = "已提交新的验证请求";

// The wait's own end of the command channel: closed (and unregistered) however it ends.
struct InboxRegistration {
  std::shared_ptr<PendingAuthInbox> inbox;
  PendingAuthRegistrationGuard guard;
  ~InboxRegistration() { inbox->close(); }
};

}  // namespace

asio::awaitable<Result<TrpRemoteClient::Ptr>> PendingTrpHandshake::await_welcome(
    std::unique_ptr<PendingTrpHandshake> pending) {
  auto strand = pending->state_->strand;
  co_return co_await detail::run_on_strand<TrpRemoteClient::Ptr>(strand,
                                                                 wait_on_strand(std::move(pending)));
}

asio::awaitable<Result<TrpRemoteClient::Ptr>> PendingTrpHandshake::wait_on_strand(
    std::unique_ptr<PendingTrpHandshake> pending) {
  detail::HandshakeState& hs = *pending->state_;
  const pm::evt::AuthPending& ev = pending->event_;
  ws::WsConnection& conn = *hs.conn;

  const auto notifier = hs.controller->auth_pending_notifier.get();
  if (!notifier && !ev.manual_approval_active) {
    co_await detail::close_within(conn, hs.timings.close_limit, hs.strand);
    co_return fail(std::string(kNobodyCanAnswer));
  }
  auto inbox = make_pending_auth_inbox(hs.strand);
  PendingAuthRegistry& waits = hs.controller->pending_auth;
  InboxRegistration registration{
      inbox, PendingAuthRegistrationGuard(waits, waits.register_wait(hs.attempt_id, ev.host_id, inbox))};
  if (notifier) {
    (*notifier)(AuthPendingNotice{hs.attempt_id, ev.host_id, ev.host_name, ev.request_id,
                                  std::max<std::uint16_t>(ev.timeout_secs, 1),
                                  ev.credential_accepted, ev.manual_approval_active});
  }
  const auto deadline =
      Clock::now() + std::max<Clock::duration>(std::chrono::seconds(ev.timeout_secs),
                                               hs.timings.approval_floor) +
      hs.timings.approval_grace;

  AuthReply pending_reply;  // of the newest submission the host has not answered yet
  auto end_with = [&](std::string_view text) -> Result<TrpRemoteClient::Ptr> {
    if (pending_reply) pending_reply.send(fail(std::string(text)));
    return fail(std::string(text));
  };

  for (;;) {
    auto parsed = conn.try_pop_frame();
    if (!parsed) co_return fail(std::move(parsed.error().message));
    if (*parsed) {
      ws::WsFrame& frame = **parsed;
      switch (frame.kind) {
        case ws::WsFrameKind::ping:
          (void)co_await conn.write_frame(ws::opcode::pong, frame.bytes());
          continue;
        case ws::WsFrameKind::pong:
          continue;
        case ws::WsFrameKind::close:
          co_return end_with(kClosedByHost);
        case ws::WsFrameKind::text:
          co_return end_with(kTextFrame);
        case ws::WsFrameKind::binary:
          break;
      }
      std::span<std::uint8_t> record(reinterpret_cast<std::uint8_t*>(frame.payload.data()),
                                     frame.payload.size());
      TRY_CO(auto opened, hs.keys->h2c.open_in_place(record));
      if (opened.kind != e2ee::kRecordKindJson) continue;
      const std::string_view text(reinterpret_cast<const char*>(opened.payload.data()),
                                  opened.payload.size());
      if (!is_valid_utf8(text)) co_return fail("invalid utf-8 in sealed JSON record");
      TRY_CO(auto event, pm::read_event(text));
      if (std::holds_alternative<pm::evt::Welcome>(event)) {
        if (pending_reply) pending_reply.send({});
        co_return detail::finalize_connected_session(std::move(pending->state_), std::move(event));
      }
      if (std::holds_alternative<pm::evt::AuthPending>(event)) continue;
      if (auto* error = std::get_if<pm::evt::Error>(&event)) {
        if (error->code == "invalid_pin_or_token" && pending_reply) {
          // A wrong PIN: the user may try again until the deadline.
          pending_reply.send(fail(error->message));
          continue;
        }
        auto outcome = end_with(format_handshake_rpc_error(error->code, error->message));
        co_await detail::close_within(conn, hs.timings.close_limit, hs.strand);
        co_return outcome;
      }
      co_return end_with("unexpected auth message: " + pm::event_text_form(event));
    }

    if (auto cmd = inbox->try_pop()) {
      if (std::holds_alternative<PendingAuthCancel>(*cmd)) {
        co_await detail::close_within(conn, hs.timings.close_limit, hs.strand);
        co_return end_with(kCancelled);
      }
      auto& submit = std::get<PendingAuthSubmit>(*cmd);
      pm::req::SubmitAuth request{
          e2ee::compute_pin_channel_binding(hs.keys->transcript_id,
                                            trim_white_space(submit.secret.view())),
          submit.trust_this_device};
      submit.secret.wipe();
      const std::string json = pm::write_request_text(pm::TrpRpcRequest{std::move(request)});
      auto sealed = hs.keys->c2h.seal(
          e2ee::kRecordKindJson,
          {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
      if (!sealed) {
        submit.reply.send(std::unexpected(std::move(sealed.error())));
        continue;
      }
      if (auto sent = co_await conn.write_binary(*sealed); !sent) {
        const std::string text = "发送验证凭据失败: " + sent.error().message;
        submit.reply.send(fail(text));
        co_return end_with(text);
      }
      if (pending_reply) pending_reply.send(fail(std::string(kSuperseded)));
      pending_reply = std::move(submit.reply);
      continue;
    }

    if (Clock::now() >= deadline) {
      co_await detail::close_within(conn, hs.timings.close_limit, hs.strand);
      co_return end_with(kDeadline);
    }
    auto raced = co_await (conn.read_more() || inbox->waker().wait_until(deadline));
    if (raced.index() == 1) continue;  // a command, or the deadline: the loop looks
    auto& n = std::get<0>(raced);
    if (!n) co_return end_with(n.error().message);
    if (*n == 0) co_return end_with(kEndOfStream);
  }
}

}  // namespace tavo::remote::client
