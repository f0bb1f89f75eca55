#include "app/commands/command_args.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>


#include "base/utf8.hpp"
#include "core/input_json.hpp"
#include "json/raw_json.hpp"
#include "json/read_record.hpp"
#include "json/value_tree.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(app::commands::FeedbackSystemDiagnostics)
TAVO_DEFINE_RECORD_READER(app::commands::FeedbackScreenshotUpload)
TAVO_DEFINE_RECORD_READER(app::commands::CloudFeedbackSubmitRequest)
TAVO_DEFINE_RECORD_READER(app::commands::CloudFeedbackLookupTicket)
}  // namespace tavo::json

namespace tavo::app::commands {
namespace {

// Reads T (with T's own messages) and stores it as Stored.
template <class T, class Stored = T>
bool read_as(json::ValueRef v, ArgValue& out, std::string& error) {
  T value{};
  if (!json::Reader<T>::tree(v, value, error)) return false;
  out = Stored(std::move(value));
  return true;
}

// A mesh node travels whole to the connect that reads it; here it must be an object.
bool read_mesh_node(json::ValueRef v, ArgValue& out, std::string& error) {
  if (v.kind() != json::ValueKind::object) {
    error = json::invalid_type(v.unexpected(), "struct MeshNodeSummary");
    return false;
  }
  json::RawJson raw;
  if (!json::Reader<json::RawJson>::tree(v, raw, error)) return false;
  out = MeshNodeSummary{std::move(raw)};
  return true;
}

// Lists and records (scalars are read straight from the text: read_argument).
bool read_value(ArgKind kind, json::ValueRef v, ArgValue& out, std::string& error) {
  switch (kind) {
    case ArgKind::text_list: return read_as<std::vector<std::string>>(v, out, error);
    case ArgKind::bytes: return read_as<std::vector<std::uint8_t>>(v, out, error);
    case ArgKind::touch_slots: return read_as<std::vector<core::TouchSlotCommand>>(v, out, error);
    case ArgKind::mesh_node: return read_mesh_node(v, out, error);
    case ArgKind::input_event: return read_as<core::InputDomainEvent>(v, out, error);
    case ArgKind::launch_uri: return read_as<proto::url::RemoteAppLaunchUri>(v, out, error);
    case ArgKind::shortcut_request: return read_as<desktop::RemoteShortcutRequest>(v, out, error);
    case ArgKind::feedback: return read_as<CloudFeedbackSubmitRequest>(v, out, error);
    case ArgKind::feedback_tickets: return read_as<std::vector<CloudFeedbackLookupTicket>>(v, out, error);
    default: return true;
  }
}

constexpr std::string_view kNotAnObject = "INVALID_ARGUMENT: the body is not a JSON object";

// Whether an object at or under `v` repeats a key. A parsed document keeps the last value
// of a repeated key; the tree keeps them all, and the record readers would refuse the
// repetition. Nesting is bounded by the reader's depth budget.
bool repeats_a_key(json::ValueRef v) {
  if (v.kind() == json::ValueKind::array) {
    json::ValueRef item = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k, item = item.next()) {
      if (repeats_a_key(item)) return true;
    }
  } else if (v.kind() == json::ValueKind::object) {
    std::vector<std::string_view> keys;
    keys.reserve(v.count());
    json::ValueRef key = v.first();
    for (std::uint32_t k = 0; k < v.count(); ++k) {
      const json::ValueRef value = key.next();
      if (repeats_a_key(value)) return true;
      keys.push_back(key.string());
      key = value.next();
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  return false;
}


// A scalar straight from the text at its place; the message without the position, as the
// tree's readers give it.
template <class T, class Stored = T>
bool read_text_as(std::string_view value, ArgValue& out, std::string& error) {
  json::TextCursor cur(value);
  T v{};
  if (!json::Reader<T>::text(cur, v)) {
    error = std::move(cur.error().message);
    return false;
  }
  out = Stored(std::move(v));
  return true;
}

bool read_member(ArgKind kind, json::ValueRef v, ArgValue& out, std::string& error) {
  const bool container = v.kind() == json::ValueKind::array || v.kind() == json::ValueKind::object;
  if (!container || !repeats_a_key(v)) return read_value(kind, v, out, error);
  // Rare: read the value as a parsed document holds it, each key once with its last value.
  const std::string once = json::canonical_json(v);
  json::TextCursor cur(once);
  json::ValueTree tree;
  if (!json::read_document_tree(cur, tree)) {
    error = cur.error().message;
    return false;
  }
  return read_value(kind, tree.root(), out, error);
}

constexpr std::size_t kNotGiven = std::string_view::npos;
constexpr std::size_t kMostArgs = 16;

// One pass over the object at the cursor, checking all of its syntax: where the value of
// each payload argument of `def` starts (of a repeated key the last).
bool locate_members(const CommandDef& def, json::TextCursor& cur, std::span<std::size_t> at) {
  if (!cur.enter()) return false;
  bool first = true;
  bool more = false;
  for (;;) {
    std::string_view key;
    if (!cur.next_key(first, more, key)) return false;
    if (!more) break;
    std::size_t arg = kNotGiven;
    for (std::size_t i = 0; i < def.args.size(); ++i) {
      const std::string_view want = def.args[i].key;
      if (want.size() == key.size() && !is_handle(def.args[i].kind) && want == key) arg = i;
    }
    if (!cur.read_colon()) return false;
    if (arg != kNotGiven) {
      cur.peek_ws();
      at[arg] = cur.offset();
    }
    if (!cur.skip_value()) return false;
  }
  cur.leave();
  return cur.end_map() && cur.finish();
}

// The value of one argument, from where it starts in the text.
bool read_argument(ArgKind kind, std::string_view value, ArgValue& out, std::string& error) {
  switch (kind) {
    case ArgKind::text: return read_text_as<std::string>(value, out, error);
    case ArgKind::boolean: return read_text_as<bool>(value, out, error);
    case ArgKind::u8: return read_text_as<std::uint8_t, std::uint64_t>(value, out, error);
    case ArgKind::u16: return read_text_as<std::uint16_t, std::uint64_t>(value, out, error);
    case ArgKind::u32: return read_text_as<std::uint32_t, std::uint64_t>(value, out, error);
    case ArgKind::u64: return read_text_as<std::uint64_t>(value, out, error);
    case ArgKind::i16: return read_text_as<std::int16_t, std::int64_t>(value, out, error);
    case ArgKind::i32: return read_text_as<std::int32_t, std::int64_t>(value, out, error);
    case ArgKind::f32: return read_text_as<float, double>(value, out, error);
    case ArgKind::f64: return read_text_as<double>(value, out, error);
    default: break;
  }
  // Lists and records answer as a parsed document's values do: through the tree.
  json::TextCursor cur(value);
  json::ValueTree tree;
  if (!json::read_document_tree(cur, tree)) {
    error = std::move(cur.error().message);
    return false;
  }
  return read_member(kind, tree.root(), out, error);
}

}  // namespace

std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += name;
  s += "`: ";
  s += reason;
  return s;
}

Result<CommandArgs> read_command_args(const CommandDef& def, std::string_view payload, HandleTaker take_handle) {
  std::array<std::size_t, kMostArgs> at;
  if (def.args.size() > at.size()) std::abort();  // the table's widest command has 9
  at.fill(kNotGiven);
  {
    json::TextCursor cur(payload);
    const int c = cur.peek_ws();
    if (c >= 0) {
      if (!is_valid_utf8(payload)) return fail(std::string(kNotAnObject) + ": invalid UTF-8");
      if (c != '{') {
        if (cur.skip_value() && cur.finish()) return fail(std::string(kNotAnObject));
        return fail(std::string(kNotAnObject) + ": " + cur.error().text());
      }
      if (!locate_members(def, cur, at)) return fail(std::string(kNotAnObject) + ": " + cur.error().text());
    }
  }
  std::vector<ArgValue> values(def.args.size());
  for (std::size_t i = 0; i < def.args.size(); ++i) {
    const ArgDef& a = def.args[i];
    if (is_handle(a.kind)) {
      if (take_handle) {
        if (auto error = take_handle(a.kind)) return fail(std::move(*error));
      }
      continue;
    }
    // The syntax was checked whole: a value starting with 'n' is null.
    if (at[i] == kNotGiven || (a.optional && payload[at[i]] == 'n')) {
      if (a.optional) continue;
      std::string reason = "command ";
      reason += def.name;
      reason += " missing required key ";
      reason += a.key;
      return fail(invalid_args(def.name, a.key, reason));
    }
    std::string error;
    if (!read_argument(a.kind, payload.substr(at[i]), values[i], error)) {
      return fail(invalid_args(def.name, a.key, error));
    }
  }
  return CommandArgs(std::move(values));
}

}  // namespace tavo::app::commands
