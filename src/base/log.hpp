#pragma once
// The structured-logging facade. Modules report events with a level, a target naming the
// module ("tavo::remote::vault"), a message and named fields; one process-wide receiver
// takes them. The diagnostic log installs itself as that receiver. With no receiver, or
// one that is not interested in the level and target, an event costs one atomic load and
// the receiver's interest test; TAVO_LOG also skips evaluating its arguments then.
//
//   TAVO_LOG(tavo::log::Level::warn, "tavo::remote::vault",
//            "failed to decrypt saved host PIN; clearing unreadable entry",
//            {tavo::log::field("host_id", id), tavo::log::field("error", err)});

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>

namespace tavo::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

/// A field's value as the emitter hands it over. Text is handed over as text; every other
/// kind reaches the receiver in its debug form (see the receiver).
class Value {
 public:
  enum class Kind : std::uint8_t { text, debug_text, i64, u64, f64, boolean };

  constexpr Value() : kind_(Kind::text) {}  // the empty text

  static constexpr Value text(std::string_view s) { return Value(Kind::text, s); }
  /// A text handed over in its debug form (quoted, escaped) rather than as text.
  static constexpr Value debug_text(std::string_view s) { return Value(Kind::debug_text, s); }
  static constexpr Value of(std::int64_t v) { Value x(Kind::i64); x.i64_ = v; return x; }
  static constexpr Value of(std::uint64_t v) { Value x(Kind::u64); x.u64_ = v; return x; }
  static constexpr Value of(double v) { Value x(Kind::f64); x.f64_ = v; return x; }
  static constexpr Value of(bool v) { Value x(Kind::boolean); x.bool_ = v; return x; }

  constexpr Kind kind() const { return kind_; }
  constexpr std::string_view as_text() const { return text_; }  // text and debug_text
  constexpr std::int64_t as_i64() const { return i64_; }
  constexpr std::uint64_t as_u64() const { return u64_; }
  constexpr double as_f64() const { return f64_; }
  constexpr bool as_bool() const { return bool_; }

 private:
  constexpr explicit Value(Kind k) : kind_(k) {}
  constexpr Value(Kind k, std::string_view s) : kind_(k), text_(s) {}

  Kind kind_;
  std::string_view text_{};
  union {
    std::int64_t i64_ = 0;
    std::uint64_t u64_;
    double f64_;
    bool bool_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};

/// Field builders; integers of every width go through the 64-bit kinds.
constexpr Field field(std::string_view name, std::string_view text) {
  return {name, Value::text(text)};
}
constexpr Field field(std::string_view name, const char* text) {
  return {name, Value::text(text)};
}
constexpr Field field(std::string_view name, bool v) { return {name, Value::of(v)}; }
constexpr Field field(std::string_view name, double v) { return {name, Value::of(v)}; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
constexpr Field field(std::string_view name, I v) {
  if constexpr (std::is_signed_v<I>) {
    return {name, Value::of(static_cast<std::int64_t>(v))};
  } else {
    return {name, Value::of(static_cast<std::uint64_t>(v))};
  }
}
constexpr Field debug_field(std::string_view name, std::string_view text) {
  return {name, Value::debug_text(text)};
}

/// One event. The message, when there is one, is the field named "message".
struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;
};

/// The process-wide receiver. Called from any thread, in parallel; must not throw.
class Receiver {
 public:
  virtual ~Receiver() = default;
  /// Whether events of this level from this target are wanted at all.
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void receive(const Event& event) noexcept = 0;
};

/// Installs `receiver` for the rest of the process. Returns false and changes nothing when
/// a receiver is installed already. `receiver` must live until the process ends.
bool set_receiver(Receiver& receiver) noexcept;

/// Whether an event of this level and target would reach a receiver.
bool enabled(Level level, std::string_view target) noexcept;

/// Hands an event to the receiver, if it wants it.
void emit(const Event& event) noexcept;

/// An event whose "message" field is `message`, followed by `fields`.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

}  // namespace tavo::log

/// Evaluates the message and the fields only when the event would be received.
#define TAVO_LOG(level, target, ...)                                     \
  do {                                                                   \
    if (::tavo::log::enabled((level), (target)))                         \
      ::tavo::log::emit((level), (target), __VA_ARGS__);                 \
  } while (0)
