#pragma once
// A session and a pacer for the input primitives with a clock the test drives: every
// sleep moves the clock at once, every packet is stamped with the clock when it leaves
// through the real recorded send path, and the host's answers (acknowledgements, key
// combinations, clipboard) are scripted.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "remote/frame_ws/input_send.hpp"
#include "remote/mcp_core/input_primitives.hpp"

namespace tavo::test {

namespace mcp = remote::mcp_core;
namespace wire = proto::wire;
using FakeClock = mcp::McpInputClock;

/// The fake time as milliseconds since the test began.
class FakeTime {
 public:
  FakeClock::time_point now() const { return t_; }
  std::int64_t ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t_ - start_).count(); }
  void advance_to(FakeClock::time_point t) { t_ = std::max(t_, t); }
  FakeClock::time_point at_ms(std::int64_t ms) const { return start_ + std::chrono::milliseconds(ms); }

 private:
  FakeClock::time_point start_ = FakeClock::time_point(std::chrono::hours(1));
  FakeClock::time_point t_ = start_;
};

/// A link whose n-th queued packet (from 0) fails when listed in `fail_at`.
class ScriptedLink final : public remote::frame_ws::MediaLink {
 public:
  explicit ScriptedLink(const FakeTime& time) : time_(time) {}
  bool connected = true;
  std::set<std::size_t> fail_at;
  std::vector<std::pair<std::int64_t, wire::TrpInputPacket>> sent;  // stamp, packet
  std::size_t attempts = 0;

  bool is_connected() const override { return connected; }
  bool try_send_udp_ctrl_now(std::span<const std::uint8_t>) override { return false; }
  bool queue_binary(std::vector<std::uint8_t> bytes) override {
    if (fail_at.contains(attempts++)) return false;
    sent.emplace_back(time_.ms(), *wire::TrpInputPacket::decode(bytes));
    return true;
  }

 private:
  const FakeTime& time_;
};

class FakeInputSession final : public mcp::McpInputSession {
  FakeTime& time_;

 public:
  explicit FakeInputSession(FakeTime& time) : time_(time), link(time) {}

  ScriptedLink link;
  remote::frame_ws::HeldInputs held;
  std::uint32_t rtt_ms = 0;
  std::uint64_t ack_count = 0;
  std::optional<wire::InputAckPacket> ack;
  /// The host's answer to a key combination (the default: performed, "ok").
  std::function<Result<std::string>(const std::string& combo)> answer_combo = [](const std::string&) {
    return Result<std::string>("ok");
  };
  std::optional<std::string> clipboard = std::string("earlier");  // none: reading fails
  bool clipboard_writes_fail = false;
  /// Time a key combination takes the host, in fake milliseconds.
  std::int64_t combo_ms = 0;
  /// What reached the host besides packets, stamped: "get", "set:<text>", "combo:<text>".
  std::vector<std::pair<std::int64_t, std::string>> requests;

  void push_ack(wire::InputAckStatus status) {
    ++ack_count;
    ack = wire::InputAckPacket{static_cast<std::uint32_t>(ack_count), status, 0};
  }

  Result<void> send(const wire::TrpInputPacket& packet) override {
    return remote::frame_ws::send_recorded_input(link, held, packet);
  }
  Result<void> send_text(std::string_view text) override { return remote::frame_ws::send_text_commit(link, text); }
  bool release_held() override { return remote::frame_ws::release_held_inputs_now(link, held); }
  std::pair<std::uint64_t, std::optional<wire::InputAckPacket>> latest_ack() const override {
    return {ack_count, ack};
  }
  std::uint32_t setup_rtt_ms() const override { return rtt_ms; }
  Notifier::Subscription watch_acks(const std::shared_ptr<Waker>&) override { return {}; }
  boost::asio::awaitable<Result<std::string>> key_combo(std::string, std::string combo,
                                                        FakeClock::duration limit) override {
    requests.emplace_back(time_.ms(), "combo:" + combo);
    if (std::chrono::milliseconds(combo_ms) > limit) {
      time_.advance_to(time_.now() + limit);
      co_return fail("remote RPC timed out");
    }
    time_.advance_to(time_.now() + std::chrono::milliseconds(combo_ms));
    co_return answer_combo(combo);
  }
  boost::asio::awaitable<Result<std::string>> get_clipboard(std::string) override {
    requests.emplace_back(time_.ms(), "get");
    if (!clipboard) co_return fail("clipboard unavailable");
    co_return *clipboard;
  }
  boost::asio::awaitable<Result<void>> set_clipboard(std::string, std::string text) override {
    requests.emplace_back(time_.ms(), "set:" + text);
    if (clipboard_writes_fail) co_return fail("clipboard write refused");
    clipboard = std::move(text);
    co_return Result<void>{};
  }
  /// The size the host lists for every target now (none: it lists none of that id).
  std::optional<proto::records::PixelSize> listed;
  std::optional<proto::records::PixelSize> listed_size(std::string_view) const override { return listed; }

  /// The HID usages and buttons the host would hold after every packet sent so far.
  std::set<std::uint16_t> keys_down() const {
    std::set<std::uint16_t> down;
    for (const auto& [t, p] : link.sent) {
      if (const auto* k = std::get_if<wire::TrpInputPacket::HidKey>(&p.value)) {
        if (k->pressed) down.insert(k->usb_hid_usage);
        else down.erase(k->usb_hid_usage);
      }
    }
    return down;
  }
  std::uint8_t buttons_down() const {
    std::uint8_t down = 0;
    for (const auto& [t, p] : link.sent) {
      if (const auto* m = std::get_if<wire::TrpInputPacket::Pointer>(&p.value)) down = m->buttons;
    }
    return down;
  }
};

class FakeInputPacer final : public mcp::McpInputPacer {
 public:
  explicit FakeInputPacer(FakeTime& time) : time_(time) {}

  std::optional<FakeClock::time_point> hard_deadline;
  bool paused = false;
  /// Runs at the start of each sleep (counted from 0) with its end; may pause the host,
  /// push an acknowledgement, move the clock. Returning true ends the sleep as the
  /// human's wake-up at the current time.
  std::function<bool(std::size_t n, FakeClock::time_point until)> on_sleep;
  std::vector<std::int64_t> sleeps_ms;

  FakeClock::time_point now() override { return time_.now(); }
  boost::asio::awaitable<Woke> sleep_until(FakeClock::time_point until) override {
    const std::size_t n = sleeps_ms.size();
    sleeps_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - time_.now()).count());
    if (on_sleep && on_sleep(n, until)) co_return Woke::human;
    if (hard_deadline && *hard_deadline <= until) {
      time_.advance_to(*hard_deadline);
      co_return Woke::deadline;
    }
    time_.advance_to(until);
    co_return Woke::elapsed;
  }
  mcp::McpResult<void> may_press() override {
    if (!paused) return {};
    return std::unexpected(mcp::McpStructuredError::make(
        "PAUSED_BY_HUMAN", "human user paused AI operation on this host; wait for human resume in TaVo Remote UI",
        false, false));
  }
  std::optional<FakeClock::time_point> deadline() const override { return hard_deadline; }
  std::shared_ptr<Waker> waker() override { return nullptr; }

 private:
  FakeTime& time_;
};

}  // namespace tavo::test
