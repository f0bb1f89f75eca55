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
#include "remote/e2ee/zeroize.hpp"

namespace tavo::app::commands {
namespace {

// Reads T (with T's own messages) and stores it as Stored.
template <class T, class Stored = T>
bool read_as(json::ValueRef v, ArgValue& out, std::string& error) {
  T value{};
  if (!json::Reader<T>::tree(v, value, error)) return false;
  out.emplace<Stored>(std::move(value));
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
    case ArgKind::launch_uri: return read_as<proto::url::RemoteAppLaunchUri, Boxed<proto::url::RemoteAppLaunchUri>>(v, out, error);
    case ArgKind::shortcut_request:
      return read_as<desktop::RemoteShortcutRequest, Boxed<desktop::RemoteShortcutRequest>>(v, out, error);
    case ArgKind::feedback: return read_as<CloudFeedbackSubmitRequest, Boxed<CloudFeedbackSubmitRequest>>(v, out, error);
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


// A scalar at the cursor, read straight from the text.
template <class T, class Stored = T>
bool read_scalar_as(json::TextCursor& cur, ArgValue& out) {
  if constexpr (std::is_same_v<T, Stored>) {
    return json::Reader<T>::text(cur, out.emplace<T>());
  } else {
    T v{};
    if (!json::Reader<T>::text(cur, v)) return false;
    out.emplace<Stored>(v);
    return true;
  }
}

constexpr bool is_scalar(ArgKind kind) { return kind <= ArgKind::f64; }

bool read_scalar(ArgKind kind, json::TextCursor& cur, ArgValue& out) {
  switch (kind) {
    case ArgKind::text: return read_scalar_as<std::string>(cur, out);
    case ArgKind::boolean: return read_scalar_as<bool>(cur, out);
    case ArgKind::u8: return read_scalar_as<std::uint8_t, std::uint64_t>(cur, out);
    case ArgKind::u16: return read_scalar_as<std::uint16_t, std::uint64_t>(cur, out);
    case ArgKind::u32: return read_scalar_as<std::uint32_t, std::uint64_t>(cur, out);
    case ArgKind::u64: return read_scalar_as<std::uint64_t>(cur, out);
    case ArgKind::i16: return read_scalar_as<std::int16_t, std::int64_t>(cur, out);
    case ArgKind::i32: return read_scalar_as<std::int32_t, std::int64_t>(cur, out);
    case ArgKind::f32: return read_scalar_as<float, double>(cur, out);
    case ArgKind::f64: return read_scalar_as<double>(cur, out);
    default: return false;
  }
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

// Where each payload argument's value starts in the text (of a repeated key the last), and
// which were read on the way.
struct Located {
  std::array<std::size_t, kMaxArgs> at;
  std::array<bool, kMaxArgs> read{};
  Located() { at.fill(kNotGiven); }
};

enum class Pass : std::uint8_t { done, bad_syntax, scalar_unread };

// One pass over the object at the cursor, checking all of its syntax and locating the
// arguments of `def`. With `values` the scalars are read on the way; one that does not
// read ends the pass (scalar_unread), since its error must wait for the syntax of the
// rest and for the arguments before it in reading order.
Pass locate_members(const CommandDef& def, json::TextCursor& cur, Located& loc, std::span<ArgValue> values) {
  if (!cur.enter()) return Pass::bad_syntax;
  bool first = true;
  bool more = false;
  for (;;) {
    std::string_view key;
    if (!cur.next_key(first, more, key)) return Pass::bad_syntax;
    if (!more) break;
    std::size_t arg = kNotGiven;
    for (std::size_t i = 0; i < def.args.size(); ++i) {
      const std::string_view want = def.args[i].key;
      if (want.size() == key.size() && want[0] == key[0] && !is_handle(def.args[i].kind) && want == key) {
        arg = i;
        break;
      }
    }
    if (!cur.read_colon()) return Pass::bad_syntax;
    if (arg == kNotGiven) {
      if (!cur.skip_value()) return Pass::bad_syntax;
      continue;
    }
    const ArgDef& a = def.args[arg];
    const int c = cur.peek_ws();
    loc.at[arg] = cur.offset();
    loc.read[arg] = false;
    if (values.empty() || !is_scalar(a.kind) || (a.optional && c == 'n')) {
      if (!cur.skip_value()) return Pass::bad_syntax;
      continue;
    }
    if (!read_scalar(a.kind, cur, values[arg])) return Pass::scalar_unread;
    loc.read[arg] = true;
  }
  cur.leave();
  return cur.end_map() && cur.finish() ? Pass::done : Pass::bad_syntax;
}

// The value of one argument, from where it starts in the text.
bool read_argument(ArgKind kind, std::string_view value, ArgValue& out, std::string& error) {
  json::TextCursor cur(value);
  if (is_scalar(kind)) {
    if (read_scalar(kind, cur, out)) return true;
    error = std::move(cur.error().message);  // without the position, as the tree's readers give it
    return false;
  }
  // Lists and records answer as a parsed document's values do: through the tree.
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

// Into `values`, one per argument, in the caller's result: nothing is moved on the way out.
namespace {

Result<void> read_args_into(const CommandDef& def, std::string_view payload, HandleTaker take_handle,
                            std::span<ArgValue> values) {
  Located loc;
  json::TextCursor cur(payload);
  if (const int c = cur.peek_ws(); c >= 0) {
    if (!is_valid_utf8(payload)) return fail(std::string(kNotAnObject) + ": invalid UTF-8");
    if (c != '{') {
      if (cur.skip_value() && cur.finish()) return fail(std::string(kNotAnObject));
      return fail(std::string(kNotAnObject) + ": " + cur.error().text());
    }
    Pass pass = locate_members(def, cur, loc, values);
    if (pass == Pass::scalar_unread) {
      // Rare: an argument that fails. Locate only, then read in reading order below.
      for (auto& v : values) v = std::monostate{};
      loc = Located();
      cur = json::TextCursor(payload);
      cur.peek_ws();
      pass = locate_members(def, cur, loc, {});
    }
    if (pass == Pass::bad_syntax) return fail(std::string(kNotAnObject) + ": " + cur.error().text());
  }
  for (std::size_t i = 0; i < def.args.size(); ++i) {
    const ArgDef& a = def.args[i];
    if (is_handle(a.kind)) {
      if (take_handle) {
        if (auto error = take_handle(a.kind)) return fail(std::move(*error));
      }
      continue;
    }
    if (loc.read[i]) continue;
    // The syntax was checked whole: a value starting with 'n' is null.
    if (loc.at[i] == kNotGiven || (a.optional && payload[loc.at[i]] == 'n')) {
      values[i] = std::monostate{};
      if (a.optional) continue;
      std::string reason = "command ";
      reason += def.name;
      reason += " missing required key ";
      reason += a.key;
      return fail(invalid_args(def.name, a.key, reason));
    }
    std::string error;
    if (!read_argument(a.kind, payload.substr(loc.at[i]), values[i], error)) {
      return fail(invalid_args(def.name, a.key, error));
    }
  }
  return {};
}

}  // namespace

Result<CommandArgs> read_command_args(const CommandDef& def, std::string_view payload, HandleTaker take_handle) {
  if (def.args.size() > kMaxArgs) std::abort();  // the table is checked when compiled
  Result<CommandArgs> result(std::in_place);
  auto& values = result->values_;
  values.resize(def.args.size(), boost::container::default_init);  // no zeroing: each is constructed
  if (auto read = read_args_into(def, payload, take_handle, values); !read) result = fail(std::move(read.error()));
  return result;
}

std::string CommandArgs::take_secret_text(std::size_t i) {
  auto* held = std::get_if<std::string>(&values_.at(i));
  if (held == nullptr) return {};
  std::string copy = *held;
  remote::e2ee::zeroize_string(*held);
  return copy;
}

}  // namespace tavo::app::commands
