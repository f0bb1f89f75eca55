/*
 * Turns a structured log event into one line of text and passes it to `record_diag`. `receive`
 * filters by level and target, then lets a visitor of its own collect the fields, so concurrent
 * events share no state here. An event that yields no text is dropped.
 */
#include "diag/bridge.hpp"

#include <fmt/format.h>

#include "diag/diag_log.hpp"
#include "json/read_error.hpp"

namespace tavo::diag {
namespace {

bool is_own_target(std::string_view target) { return target.starts_with("tavo"); }

}  // namespace

std::string debug_form(const log::Value& value) {
  using Kind = log::Value::Kind;
  switch (value.kind()) {
    case Kind::text:
    case Kind::debug_text: return json::quoted_debug(value.as_text());
    case Kind::i64: return fmt::format("{}", value.as_i64());
    case Kind::u64: return fmt::format("{}", value.as_u64());
    case Kind::f64: return json::float_text(value.as_f64());
    case Kind::boolean: return value.as_bool() ? "true" : "false";
  }
  return {};
}

void DiagFieldVisitor::record_text(std::string_view name, std::string_view text) {
  if (name == "message") {
    // A later message field replaces an earlier one.
    message_ = std::string(text);
  } else {
    fields_.push_back(fmt::format("{}={}", name, text));
  }
}

void DiagFieldVisitor::record_debug(std::string_view name, std::string_view debug) {
  // A message loses the quotes of its debug form while other fields keep them: the debug text
  // "ready" gives the message ready, but as a field named state it gives state="ready".
  if (name == "message") {
    while (!debug.empty() && debug.front() == '"') debug.remove_prefix(1);
    while (!debug.empty() && debug.back() == '"') debug.remove_suffix(1);
    message_ = std::string(debug);
  } else {
    fields_.push_back(fmt::format("{}={}", name, debug));
  }
}

void DiagFieldVisitor::visit(const log::Field& field) {
  // Only `Kind::text` goes in verbatim; `debug_text` takes the other branch and is quoted by
  // `debug_form`.
  if (field.value.kind() == log::Value::Kind::text) {
    record_text(field.name, field.value.as_text());
  } else {
    record_debug(field.name, debug_form(field.value));
  }
}

std::string DiagFieldVisitor::text() const {
  std::string out = message_.value_or(std::string());
  for (const std::string& f : fields_) {
    // The message "saved" and a field n of 3 give "saved n=3"; without a message the text starts
    // at "n=3", with no leading space.
    if (!out.empty()) out.push_back(' ');
    out += f;
  }
  return out;
}

bool TaVoDiagSubscriber::enabled(log::Level level, std::string_view target) const noexcept {
  switch (level) {
    case log::Level::warn:
    case log::Level::error: return true;
    case log::Level::info: return is_own_target(target);
    default: return false;
  }
}

void TaVoDiagSubscriber::receive(const log::Event& event) noexcept {
  // Checked here too, so the filter holds even when the caller did not ask `enabled` first.
  if (!enabled(event.level, event.target)) return;
  // An exception leaving a `noexcept` function would end the process, so all string building stays
  // inside the try.
  try {
    DiagFieldVisitor visitor;
    for (const log::Field& f : event.fields) visitor.visit(f);
    const std::string text = visitor.text();
    if (text.empty()) return;
    const DiagLevel level = event.level == log::Level::error  ? DiagLevel::error
                            : event.level == log::Level::warn ? DiagLevel::warn
                                                              : DiagLevel::info;
    record_diag(level, event.target, text);
  } catch (...) {
    // Out of memory: the event is dropped.
  }
}

// Each start of the log calls this; the static makes later calls reuse the same subscriber.
void install_diag_subscriber() {
  // Never destroyed: other threads may still log while the process exits.
  static auto* subscriber = new TaVoDiagSubscriber();
  log::set_receiver(*subscriber);
}

}  // namespace tavo::diag
