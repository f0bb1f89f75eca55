#pragma once
// A scripted host that answers a controller's requests one by one, for the tests of the
// request calls: each request goes to the test's answer function, which sends whatever
// the case needs (events with the request's id, packets); every request text and binary
// packet the controller sends is logged.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "proto/messages/request_reader.hpp"
#include "support/child_process.hpp"
#include "support/reference_bytes.hpp"

namespace tavo::remote::client::client_test {

namespace pm = proto::messages;

/// What the controller sent, in order. Any thread.
class HostLog {
 public:
  void add_text(std::string text) {
    std::lock_guard lock(lock_);
    texts_.push_back(std::move(text));
    cv_.notify_all();
  }
  void add_packet(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(lock_);
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(lock_);
    return texts_;
  }
  std::vector<std::vector<std::uint8_t>> packets() const {
    std::lock_guard lock(lock_);
    return packets_;
  }
  /// The requests of one method, read back.
  std::vector<pm::TrpRpcRequest> requests(std::string_view method) const {
    std::vector<pm::TrpRpcRequest> out;
    for (const auto& t : texts()) {
      auto r = pm::read_request(t);
      if (r && pm::request_method(*r) == method) out.push_back(std::move(*r));
    }
    return out;
  }
  /// Waits (bounded) until `pred(texts, packets)` holds.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, limit, [&] { return pred(texts_, packets_); });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::uint8_t>> packets_;
};

/// Answers one request; runs on the host's strand.
using Answer = std::function<asio::awaitable<Result<void>>(FakeHostConn&, const pm::TrpRpcRequest&,
                                                           std::optional<std::uint64_t>)>;
/// Called for every binary packet from the controller (after it is logged).
using PacketHook = std::function<asio::awaitable<Result<void>>(FakeHostConn&, std::span<const std::uint8_t>)>;

/// The host's whole side: welcome, then every request to `answer`, until the controller
/// leaves (which ends the script well) or a step fails.
inline asio::awaitable<Result<void>> serve_requests(FakeHost& fh, std::string host_id, Answer answer,
                                                    std::shared_ptr<HostLog> log, PacketHook on_packet = nullptr) {
  TRY_CO(auto conn, co_await welcomed(fh, std::move(host_id)));
  for (;;) {
    auto record = co_await conn.recv_record(std::chrono::seconds(60));
    if (!record) co_return Result<void>{};  // the controller has gone
    if (record->kind == 2) {
      std::vector<std::uint8_t> packet(record->plain.begin(), record->plain.end());
      log->add_packet(packet);
      if (on_packet) TRY_CO_VOID(co_await on_packet(conn, packet));
      continue;
    }
    log->add_text(record->plain);
    TRY_CO(auto request, pm::read_request(record->plain));
    const std::optional<std::uint64_t> id = proto::messages::read_req_id(record->plain);
    TRY_CO_VOID(co_await answer(conn, request, id));
  }
}

/// An answer that replies to every request with the next event of `script`, in order
/// (nothing once it is used up).
inline Answer reply_in_order(std::shared_ptr<std::deque<pm::TrpRpcMessage>> script) {
  return [script](FakeHostConn& conn, const pm::TrpRpcRequest&,
                  std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    if (script->empty()) co_return Result<void>{};
    const pm::TrpRpcMessage next = std::move(script->front());
    script->pop_front();
    co_return co_await conn.send_event(next, id);
  };
}

/// Runs `script` as the host of one session: connects, hands the session to `use` (which
/// returns text), disconnects. A failed connect or script gives its error as text.
template <class Use>
std::string run_scripted(const std::function<asio::awaitable<Result<void>>(FakeHost&)>& script, Use use) {
  ClientHarness h;
  auto hf = h.start(script(h.host()));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  if (!s) return "connect: " + s.error();
  std::string out = use(h, **s);
  (*s)->disconnect();
  if (auto host = ClientHarness::get(hf); !host) return "host: " + host.error();
  return out;
}

using ::tavo::test::patterned_bytes;
using ::tavo::test::sha256sum_of;

/// "error: <text>" for a failure, else what `show` makes of the value.
template <class T, class Show>
std::string outcome_text(const Result<T>& r, Show show) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_void_v<T>) {
    return show();
  } else {
    return show(*r);
  }
}

}  // namespace tavo::remote::client::client_test
