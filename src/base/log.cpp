#include "base/log.hpp"

#include <atomic>
#include <vector>

namespace tavo::log {
namespace {

// Set once and never cleared, so a loaded pointer stays valid without reference counting.
std::atomic<Receiver*> g_receiver{nullptr};

}  // namespace

bool set_receiver(Receiver& receiver) noexcept {
  Receiver* expected = nullptr;
  return g_receiver.compare_exchange_strong(expected, &receiver, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) noexcept {
  Receiver* r = g_receiver.load(std::memory_order_acquire);
  return r != nullptr && r->enabled(level, target);
}

void emit(const Event& event) noexcept {
  Receiver* r = g_receiver.load(std::memory_order_acquire);
  if (r != nullptr && r->enabled(event.level, event.target)) r->receive(event);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  Receiver* r = g_receiver.load(std::memory_order_acquire);
  if (r == nullptr || !r->enabled(level, target)) return;
  // The message travels first, as the field named "message"; a small event needs no heap.
  constexpr std::size_t kInline = 8;
  Field inline_fields[kInline];
  std::vector<Field> heap_fields;
  std::span<Field> all;
  if (fields.size() + 1 <= kInline) {
    all = std::span<Field>(inline_fields, fields.size() + 1);
  } else {
    try {
      heap_fields.resize(fields.size() + 1);
    } catch (...) {
      return;
    }
    all = heap_fields;
  }
  all[0] = field("message", message);
  std::size_t i = 1;
  for (const Field& f : fields) all[i++] = f;
  r->receive(Event{level, target, all});
}

}  // namespace tavo::log
