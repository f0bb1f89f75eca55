#include "remote/frame_ws/input_send.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tavo::remote::frame_ws {
namespace {

using proto::wire::TouchSlotCommand;

Result<std::vector<std::uint8_t>> encoded(const TrpInputPacket& packet) {
  std::vector<std::uint8_t> bytes(TrpInputPacket::encoded_size(packet));
  auto n = TrpInputPacket::encode(packet, bytes);
  if (!n) return fail("INVALID_ARGUMENT", n.error().detail());
  bytes.resize(*n);
  return bytes;
}

Result<void> queue_only(MediaLink& link, const TrpInputPacket& packet) {
  TRY(auto bytes, encoded(packet));
  if (!link.queue_binary(std::move(bytes))) return fail(std::string(kConnectionClosed));
  return {};
}

}  // namespace

void HeldInputs::note_sent(const TrpInputPacket& packet) {
  std::lock_guard lock(mu_);
  if (const auto* p = std::get_if<TrpInputPacket::Pointer>(&packet.value)) {
    record_.buttons = p->buttons;
  } else if (const auto* k = std::get_if<TrpInputPacket::HidKey>(&packet.value)) {
    std::erase(record_.usages, k->usb_hid_usage);
    if (k->pressed) record_.usages.push_back(k->usb_hid_usage);
  } else if (const auto* m = std::get_if<TrpInputPacket::Multitouch>(&packet.value)) {
    for (const auto& slot : m->slots) {
      std::erase_if(record_.contacts, [&](const TouchSlotCommand& c) { return c.slot == slot.slot; });
      if (slot.tracking_id >= 0 && slot.pressure != 0) record_.contacts.push_back(slot);
    }
  }
}

HeldInputs::Record HeldInputs::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

HeldInputs::Record HeldInputs::take_record() {
  std::lock_guard lock(mu_);
  return std::exchange(record_, {});
}

void HeldInputs::keep_unreleased(const Record& unreleased) {
  std::lock_guard lock(mu_);
  record_.buttons |= unreleased.buttons;
  for (const std::uint16_t usage : unreleased.usages) {
    if (std::ranges::find(record_.usages, usage) == record_.usages.end()) record_.usages.push_back(usage);
  }
  for (const auto& c : unreleased.contacts) {
    if (std::ranges::find(record_.contacts, c.slot, &TouchSlotCommand::slot) == record_.contacts.end())
      record_.contacts.push_back(c);
  }
}

Result<void> send_input_now(MediaLink& link, const TrpInputPacket& packet) {
  if (!link.is_connected()) return fail(std::string(kPeerDisconnected));
  TRY(auto bytes, encoded(packet));
  if (link.try_send_udp_ctrl_now(bytes)) return {};
  if (!link.queue_binary(std::move(bytes))) return fail(std::string(kSendChannelClosed));
  return {};
}

Result<void> send_recorded_input(MediaLink& link, HeldInputs& held, const TrpInputPacket& packet) {
  TRY_VOID(send_input_now(link, packet));
  held.note_sent(packet);
  return {};
}

Result<void> send_multitouch(MediaLink& link, HeldInputs& held, std::vector<TouchSlotCommand> slots,
                             bool normalized) {
  held.touch.store(std::any_of(slots.begin(), slots.end(),
                               [](const TouchSlotCommand& s) { return s.tracking_id >= 0 && s.pressure != 0; }),
                   std::memory_order_relaxed);
  return send_input_now(link, {TrpInputPacket::Multitouch{std::move(slots), normalized}});
}

Result<void> send_pointer_mouse(MediaLink& link, HeldInputs& held, bool relative, std::uint8_t buttons,
                                std::int32_t x, std::int32_t y) {
  held.mouse_buttons.store(buttons != 0, std::memory_order_relaxed);
  return send_input_now(link, {TrpInputPacket::Pointer{x, y, buttons, relative}});
}

Result<void> send_wheel_scroll(MediaLink& link, bool line_units, float dx, float dy) {
  return send_input_now(link, {TrpInputPacket::Wheel{dx, dy, line_units}});
}

Result<void> send_gamepad(MediaLink& link, const TrpInputPacket::Gamepad& state) {
  return send_input_now(link, {state});
}

Result<void> send_nav_action(MediaLink& link, proto::wire::NavActionCode action) {
  return send_input_now(link, {TrpInputPacket::Nav{action}});
}

Result<void> send_hid_key_with_locks(MediaLink& link, HeldInputs& held, std::uint16_t usage, bool pressed,
                                     std::uint8_t modifiers, std::uint8_t lock_flags) {
  const bool modifier_key = usage >= 0xE0 && usage <= 0xE7;
  if ((pressed && (modifier_key || modifiers != 0)) || (!pressed && modifiers != 0))
    held.modifiers.store(true, std::memory_order_relaxed);
  return queue_only(link, {TrpInputPacket::HidKey{usage, modifiers, lock_flags, pressed}});
}

Result<void> send_text_commit(MediaLink& link, std::string_view text) {
  while (!text.empty()) {
    const std::string_view chunk = proto::wire::text_commit_chunk(text);
    if (chunk.empty()) return fail("INVALID_ARGUMENT", "text is not UTF-8");
    TRY_VOID(queue_only(link, {TrpInputPacket::Text{std::string(chunk)}}));
    text.remove_prefix(chunk.size());
  }
  return {};
}

bool release_held_inputs_now(MediaLink& link, HeldInputs& held) {
  const HeldInputs::Record record = held.take_record();
  HeldInputs::Record unreleased;
  auto send = [&](TrpInputPacket packet) { return send_input_now(link, packet).has_value(); };
  bool queued = true;
  if (held.mouse_buttons.exchange(false, std::memory_order_relaxed) || record.buttons != 0) {
    if (!send({TrpInputPacket::Pointer{0, 0, 0, true}})) {
      unreleased.buttons = record.buttons;
      queued = false;
    }
  }
  std::vector<std::uint16_t> keys(record.usages.rbegin(), record.usages.rend());
  if (held.modifiers.exchange(false, std::memory_order_relaxed)) {
    for (std::uint16_t usage = 0xE0; usage <= 0xE7; ++usage) {
      if (std::ranges::find(keys, usage) == keys.end()) keys.push_back(usage);
    }
  }
  std::vector<std::uint16_t> failed;
  for (const std::uint16_t usage : keys) {
    if (!send({TrpInputPacket::HidKey{usage, 0, 0, false}})) failed.push_back(usage);
  }
  queued = queued && failed.empty();
  for (const std::uint16_t usage : record.usages) {  // kept in press order
    if (std::ranges::find(failed, usage) != failed.end()) unreleased.usages.push_back(usage);
  }
  std::vector<TouchSlotCommand> lifts;
  for (const auto& c : record.contacts) lifts.push_back({c.slot, -1, c.x, c.y, 0});
  if (held.touch.exchange(false, std::memory_order_relaxed)) {
    for (std::uint32_t slot = 0; slot < 10; ++slot) {
      if (std::ranges::find(lifts, slot, &TouchSlotCommand::slot) == lifts.end()) lifts.push_back({slot, -1, 0, 0, 0});
    }
  }
  // A packet carries at most 32 slots.
  for (std::size_t at = 0; at < lifts.size(); at += TrpInputPacket::kMaxSlots) {
    const std::size_t end = std::min(lifts.size(), at + TrpInputPacket::kMaxSlots);
    std::vector<TouchSlotCommand> part(lifts.begin() + static_cast<std::ptrdiff_t>(at),
                                      lifts.begin() + static_cast<std::ptrdiff_t>(end));
    if (send({TrpInputPacket::Multitouch{std::move(part), true}})) continue;
    queued = false;
    // The recorded contacts lead the lifts.
    for (std::size_t i = at; i < std::min(end, record.contacts.size()); ++i)
      unreleased.contacts.push_back(record.contacts[i]);
  }
  if (!unreleased.empty()) held.keep_unreleased(unreleased);
  return queued;
}

}  // namespace tavo::remote::frame_ws
