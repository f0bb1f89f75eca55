#include "proto/messages/request_reader.hpp"

#include <array>
#include <cstddef>

#include "proto/json/read_record.hpp"

namespace tavo::proto::messages {

namespace {

using json::TextCursor;
using json::ValueRef;

constexpr std::string_view kEnvelope = "adjacently tagged enum TrpRpcRequest";

// Reads the params of alternative I into `out`, from the text or from the buffered value.
struct ParamsReader {
  bool (*text)(TextCursor&, TrpRpcRequest&);
  bool (*tree)(ValueRef, TrpRpcRequest&, std::string&);
  /// Unit alternatives only (null for records): the request when params are left out.
  void (*without_params)(TrpRpcRequest&);
};

template <class Alt>
std::string unit_expecting() {
  std::string s = "unit variant TrpRpcRequest::";
  s += Alt::variant_name;
  return s;
}

template <std::size_t I>
constexpr ParamsReader params_reader() {
  using Alt = std::variant_alternative_t<I, TrpRpcRequest>;
  if constexpr (json::FieldRecord<Alt>) {
    return {
        [](TextCursor& cur, TrpRpcRequest& out) {
          auto& alt = out.emplace<I>();
          return json::read_record(cur, alt, {"struct variant TrpRpcRequest::", Alt::variant_name, false});
        },
        [](ValueRef v, TrpRpcRequest& out, std::string& error) {
          auto& alt = out.emplace<I>();
          return json::read_record(v, alt, {"struct variant TrpRpcRequest::", Alt::variant_name, false},
                                   error);
        },
        nullptr,
    };
  } else {
    // Unit alternatives take null only.
    return {
        [](TextCursor& cur, TrpRpcRequest& out) {
          out.emplace<I>();
          int c = cur.peek_ws();
          if (c == 'n') {
            cur.bump();
            return cur.parse_literal("ull");
          }
          if (c == '[' || c == '{') {
            if (!cur.enter()) return false;
            if (cur.peek_ws() == (c == '[' ? ']' : '}')) cur.bump();
            return cur.fail_here(json::invalid_type(
                c == '[' ? json::Unexpected::sequence() : json::Unexpected::map(), unit_expecting<Alt>()));
          }
          if (c < 0) return cur.fail_next(json::syntax::eof_value);
          return cur.fail_invalid_type(unit_expecting<Alt>());
        },
        [](ValueRef v, TrpRpcRequest& out, std::string& error) {
          out.emplace<I>();
          if (v.is_null()) return true;
          error = json::invalid_type(v.unexpected(), unit_expecting<Alt>());
          return false;
        },
        [](TrpRpcRequest& out) { out.emplace<I>(); },
    };
  }
}

constexpr auto kParamsReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ParamsReader, sizeof...(I)>{params_reader<I>()...};
}(std::make_index_sequence<kRequestCount>{});

class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::string_view text)
      : cur_(text, json::ReadOptions{.depth_budget = 128, .skipped_values_count = true}) {}

  bool read(TrpRpcRequest& out) {
    int c = cur_.peek_ws();
    bool ok = false;
    if (c == '{') {
      ok = read_object(out);
    } else if (c == '[') {
      ok = read_array(out);
    } else if (c < 0) {
      ok = cur_.fail_next(json::syntax::eof_value);
    } else {
      ok = cur_.fail_invalid_type(kEnvelope);
    }
    return ok && cur_.finish();
  }

  json::ReadError& error() { return cur_.error(); }

 private:
  enum class Key { method, params, other, end };

  // The next key of the envelope object; skips other keys' values; at the end consumes
  // the closing brace.
  bool next_relevant(bool& first, Key& key) {
    for (;;) {
      bool more = false;
      std::string_view name;
      if (!cur_.next_key(first, more, name)) return false;
      if (!more) {
        cur_.bump();
        cur_.leave();
        key = Key::end;
        return true;
      }
      if (name == "method" || name == "params") {
        key = name == "method" ? Key::method : Key::params;
        return true;
      }
      if (!cur_.read_colon() || !cur_.skip_value()) return false;
    }
  }

  bool duplicate(std::string_view key) {
    cur_.peek_ws();
    return cur_.fail_here(json::duplicate_field(key));
  }

  bool read_method(std::size_t& index) {
    return cur_.read_colon() && json::read_name(cur_, kRequestMethods, index);
  }

  bool read_object(TrpRpcRequest& out) {
    if (!cur_.enter()) return false;
    bool first = true;
    Key key = Key::other;
    if (!next_relevant(first, key)) return false;
    if (key == Key::end) return cur_.fail_here(json::missing_field("method"));
    std::size_t index = 0;
    if (key == Key::method) {
      if (!read_method(index)) return false;
      if (!next_relevant(first, key)) return false;
      if (key == Key::end) return finish_without_params(index, out);
      if (key == Key::method) return duplicate("method");
      if (!cur_.read_colon() || !kParamsReaders[index].text(cur_, out)) return false;
    } else {
      // Params before method: hold them as a buffered value until the method is known.
      json::ValueTree params;
      if (!cur_.read_colon() || !json::read_value_tree(cur_, params)) return false;
      if (!next_relevant(first, key)) return false;
      if (key == Key::end) return cur_.fail_here(json::missing_field("method"));
      if (key == Key::params) return duplicate("params");
      if (!read_method(index)) return false;
      std::string error;
      if (!kParamsReaders[index].tree(params.root(), out, error)) {
        // The place where the reader stands: after the method value and its white
        // space, or after the closing brace when that comes next.
        if (cur_.peek_ws() == '}') cur_.bump();
        return cur_.fail_here(std::move(error));
      }
    }
    if (!next_relevant(first, key)) return false;
    if (key == Key::end) return true;
    return duplicate(key == Key::method ? "method" : "params");
  }

  bool finish_without_params(std::size_t index, TrpRpcRequest& out) {
    auto without_params = kParamsReaders[index].without_params;
    if (without_params == nullptr) return cur_.fail_here(json::missing_field("params"));
    without_params(out);
    return true;
  }

  bool read_array(TrpRpcRequest& out) {
    if (!cur_.enter()) return false;
    bool first = true;
    bool more = false;
    if (!cur_.next_element(first, more)) return false;
    if (!more) {
      cur_.bump();
      return cur_.fail_here(json::invalid_length(0, kEnvelope));
    }
    std::size_t index = 0;
    if (cur_.peek_ws() == '"') {
      if (!json::read_name(cur_, kRequestMethods, index)) return false;
    } else {
      return cur_.fail_invalid_type("variant identifier");
    }
    if (!cur_.next_element(first, more)) return false;
    if (!more) {
      cur_.bump();
      return cur_.fail_here(json::invalid_length(1, kEnvelope));
    }
    if (!kParamsReaders[index].text(cur_, out)) return false;
    cur_.leave();
    return cur_.end_seq();
  }

  TextCursor cur_;
};

}  // namespace

std::expected<TrpRpcRequest, json::ReadError> read_request_detailed(std::string_view text) {
  EnvelopeReader reader(text);
  TrpRpcRequest out;
  if (!reader.read(out)) return std::unexpected(std::move(reader.error()));
  return out;
}

Result<TrpRpcRequest> read_request(std::string_view text) {
  auto r = read_request_detailed(text);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

std::string bad_request_message(const std::string& read_error_text) {
  return "invalid RPC JSON: " + read_error_text;
}

}  // namespace tavo::proto::messages
