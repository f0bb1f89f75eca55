#include "proto/messages/request_reader.hpp"

#include <array>
#include <cstddef>

#include "json/read_record.hpp"
#include "json/tagged_envelope.hpp"
#include "json/value_tree.hpp"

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

// The request being read, for the shared envelope reader.
class RequestContent final : public json::TaggedContent {
 public:
  explicit RequestContent(TrpRpcRequest& out) : out_(out) {}
  bool read_text(std::size_t index, TextCursor& cur) override { return kParamsReaders[index].text(cur, out_); }
  bool read_tree(std::size_t index, ValueRef params, std::string& error) override {
    return kParamsReaders[index].tree(params, out_, error);
  }
  bool read_absent(std::size_t index) override {
    auto without_params = kParamsReaders[index].without_params;
    if (without_params == nullptr) return false;
    without_params(out_);
    return true;
  }

 private:
  TrpRpcRequest& out_;
};

constexpr json::TaggedEnvelope kRequestEnvelope{
    .tag_key = "method", .content_key = "params", .expecting = kEnvelope, .names = kRequestMethods};
constexpr json::TaggedEnvelope kNumberedRequestEnvelope{.tag_key = "method",
                                                        .content_key = "params",
                                                        .expecting = kEnvelope,
                                                        .names = kRequestMethods,
                                                        .id_key = "req_id"};

// The one reader of both forms; `id` is noted only when the envelope names an id key.
std::expected<TrpRpcRequest, json::ReadError> read_with(std::string_view text, const json::TaggedEnvelope& envelope,
                                                        std::optional<std::uint64_t>& id) {
  TextCursor cur(text, json::ReadOptions{.depth_budget = 128, .skipped_values_count = true});
  TrpRpcRequest out;
  RequestContent content(out);
  if (!json::read_tagged(cur, envelope, content, id)) return std::unexpected(std::move(cur.error()));
  return out;
}

}  // namespace

std::expected<TrpRpcRequest, json::ReadError> read_request_detailed(std::string_view text) {
  std::optional<std::uint64_t> no_id;
  return read_with(text, kRequestEnvelope, no_id);
}

NumberedRequestRead read_numbered_request(std::string_view text) {
  std::optional<std::uint64_t> id;
  auto request = read_with(text, kNumberedRequestEnvelope, id);
  // The id of an unreadable request may stand after where reading stopped.
  if (!request) id = read_req_id(text);
  return NumberedRequestRead{std::move(request), id};
}

Result<TrpRpcRequest> read_request(std::string_view text) {
  auto r = read_request_detailed(text);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

std::string bad_request_message(const std::string& read_error_text) {
  return "invalid RPC JSON: " + read_error_text;
}

std::optional<std::uint64_t> read_req_id(std::string_view text) {
  json::TextCursor cur(text);
  json::ValueTree tree;
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return std::nullopt;
  const json::ValueRef root = tree.root();
  if (root.kind() != json::ValueKind::object) return std::nullopt;
  std::optional<std::uint64_t> id;
  json::ValueRef at = root.first();
  for (std::uint32_t i = 0; i < root.count(); ++i) {
    const json::ValueRef value = at.next();
    if (at.string() == "req_id") {
      // A repeated key counts as its last value, as a generic JSON reader keeps it.
      id.reset();
      if (value.kind() == json::ValueKind::u64) id = value.number().u;
    }
    at = value.next();
  }
  return id;
}

}  // namespace tavo::proto::messages
