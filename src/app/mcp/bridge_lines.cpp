#include "app/mcp/bridge_lines.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "app/mcp/gateway.hpp"
#include "app/mcp/token_files.hpp"
#include "base/utf8.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/json_text.hpp"

namespace tavo::app::mcp {
namespace {

using remote::mcp_core::McpStructuredError;

constexpr std::size_t kKeptLineBytes = kMaxBridgeLineBytes + 1;

std::string error_line(const boost::json::value& id, int code, std::string message,
                       std::optional<boost::json::value> data) {
  boost::json::object error{{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = std::move(*data);
  return remote::mcp_core::compact_json(boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

// Keeps the last kBridgeLineTailBytes of what a cut-off line dropped.
void keep_tail(std::string& tail, std::string_view dropped) {
  if (dropped.size() >= kBridgeLineTailBytes) {
    tail.assign(dropped.substr(dropped.size() - kBridgeLineTailBytes));
    return;
  }
  tail.append(dropped);
  if (tail.size() > kBridgeLineTailBytes) tail.erase(0, tail.size() - kBridgeLineTailBytes);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A forward reader over the start of a line that may end anywhere: every step fails
// (false) once the text runs out.
class HeadScan {
 public:
  explicit HeadScan(std::string_view text) : text_(text) {}
  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }
  bool eat(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  // A string from its opening quote; its text as written (escapes kept).
  std::optional<std::string_view> string() {
    if (!eat('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      if (text_[at_] == '\\') {
        at_ += 2;
        continue;
      }
      if (text_[at_] == '"') return text_.substr(start, at_++ - start);
      ++at_;
    }
    return std::nullopt;
  }
  // The text of the value at hand, skipped whole (nested values by their brackets).
  std::optional<std::string_view> value() {
    skip_space();
    const std::size_t start = at_;
    if (at_ >= text_.size()) return std::nullopt;
    if (text_[at_] == '"') {
      if (!string()) return std::nullopt;
      return text_.substr(start, at_ - start);
    }
    if (text_[at_] == '{' || text_[at_] == '[') {
      std::size_t depth = 0;
      bool in_string = false;
      for (; at_ < text_.size(); ++at_) {
        const char c = text_[at_];
        if (in_string) {
          if (c == '\\') ++at_;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          ++at_;
          return text_.substr(start, at_ - start);
        }
      }
      return std::nullopt;
    }
    while (at_ < text_.size() && !is_json_space(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' &&
           text_[at_] != ']') {
      ++at_;
    }
    // A literal that reaches the end of the text may go on past it.
    if (at_ >= text_.size()) return std::nullopt;
    return text_.substr(start, at_ - start);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The id a value's text gives: a string, a number or null, read by the JSON parser.
std::optional<boost::json::value> id_value(std::string_view text) {
  if (text.empty() || text.size() > kMaxReadLineIdBytes) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !(v.is_string() || v.is_number() || v.is_null())) return std::nullopt;
  return v;
}

std::optional<boost::json::value> leading_id(std::string_view head) {
  HeadScan scan(head);
  if (!scan.eat('{')) return std::nullopt;
  if (scan.peek('}')) return std::nullopt;
  for (;;) {
    const auto key = scan.string();
    if (!key || !scan.eat(':')) return std::nullopt;
    const auto value = scan.value();
    if (!value) return std::nullopt;
    if (*key == "id") return id_value(*value);
    if (!scan.eat(',')) return std::nullopt;
  }
}

// The last member of the object the text ends with, when it is "id" with a scalar value.
std::optional<boost::json::value> trailing_id(std::string_view tail) {
  std::string_view t = tail;
  const auto drop_space = [&] {
    while (!t.empty() && is_json_space(t.back())) t.remove_suffix(1);
  };
  drop_space();
  if (!t.ends_with('}')) return std::nullopt;
  t.remove_suffix(1);
  drop_space();
  // The value is looked for among the last bytes only: a longer one is no id.
  const std::size_t floor = t.size() - std::min(t.size(), kMaxReadLineIdBytes);
  std::size_t start = t.size();
  if (t.ends_with('"')) {
    // The opening quote is the first one before it that no odd run of backslashes escapes.
    std::size_t before = t.size() - 1;
    for (;;) {
      const std::size_t quote = before == 0 ? std::string_view::npos : t.rfind('"', before - 1);
      if (quote == std::string_view::npos || quote < floor) return std::nullopt;
      std::size_t slashes = 0;
      while (quote > slashes && t[quote - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        start = quote;
        break;
      }
      before = quote;
    }
  } else {
    while (start > floor && !is_json_space(t[start - 1]) && t[start - 1] != ':') --start;
  }
  const auto id = id_value(t.substr(start));
  if (!id) return std::nullopt;
  t = t.substr(0, start);
  drop_space();
  if (!t.ends_with(':')) return std::nullopt;
  t.remove_suffix(1);
  drop_space();
  if (!t.ends_with("\"id\"")) return std::nullopt;
  t.remove_suffix(4);
  drop_space();
  if (!t.ends_with(',') && !t.ends_with('{')) return std::nullopt;
  return id;
}

}  // namespace

void BridgeLineSplitter::feed(std::string_view bytes, std::vector<BridgeLine>& out) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    const std::size_t room = kKeptLineBytes - current_.text.size();
    current_.text.append(piece.substr(0, room));
    if (piece.size() > room) {
      current_.cut_off = true;
      keep_tail(current_.tail, piece.substr(room));
    }
    if (newline == std::string_view::npos) return;
    out.push_back(std::exchange(current_, {}));
    bytes.remove_prefix(newline + 1);
  }
}

std::optional<BridgeLine> BridgeLineSplitter::finish() {
  if (current_.text.empty()) return std::nullopt;
  return std::exchange(current_, {});
}

JudgedLine judge_bridge_line(BridgeLine line) {
  const std::string_view trimmed = trim_white_space(line.text);
  if (trimmed.empty()) return SkipLine{};
  if (line.cut_off || trimmed.size() > kMaxBridgeLineBytes) {
    const std::string_view tail = line.cut_off ? std::string_view(line.tail) : trimmed;
    return LineError{bridge_line_error("MESSAGE_TOO_LARGE: " + std::string(kMessageTooLargeText),
                                       read_line_id(trimmed, tail))};
  }
  auto value = parse_raw_mcp_message(trimmed);
  if (!value) {
    if (value.error().code == "SESSION_LOST") return FatalLine{};
    return LineError{bridge_line_error(value.error().code + ": " + value.error().message, read_line_id(trimmed, trimmed))};
  }
  BridgeMessage message;
  const auto* o = value->if_object();
  const auto* id = o ? o->if_contains("id") : nullptr;
  message.is_notification = id == nullptr;
  if (id) message.id = *id;
  message.text = std::string(trimmed);
  message.value = std::move(*value);
  message.resendable = is_resendable_mcp_message(message.value);
  return message;
}

bool is_resendable_mcp_message(const boost::json::value& message) {
  const auto* o = message.if_object();
  const auto* method = o ? o->if_contains("method") : nullptr;
  if (!method || !method->is_string() || method->get_string() != "tools/call") return true;
  const auto* params = o->if_contains("params");
  const auto* fields = params ? params->if_object() : nullptr;
  const auto* name = fields ? fields->if_contains("name") : nullptr;
  if (!name || !name->is_string()) return true;
  const std::string_view tool = trim_white_space(name->get_string());
  return !remote::mcp_core::is_catalogue_tool(tool) || remote::mcp_core::is_read_only_mcp_tool(tool);
}

boost::json::value read_line_id(std::string_view head, std::string_view tail) {
  if (auto id = leading_id(head)) return std::move(*id);
  if (auto id = trailing_id(tail)) return std::move(*id);
  return nullptr;
}

std::string bridge_line_error(std::string_view message, const boost::json::value& id) {
  return error_line(id, -32600, std::string(message), std::nullopt);
}

std::optional<std::string> bridge_error_reply(bool is_notification, const boost::json::value& id,
                                              std::string_view code, std::string_view message) {
  return bridge_error_reply(is_notification, id,
                            McpStructuredError::make(std::string(code), std::string(message), false, false));
}

std::optional<std::string> bridge_error_reply(bool is_notification, const boost::json::value& id,
                                              const McpStructuredError& error) {
  if (is_notification) return std::nullopt;
  return error_line(id, -32000, error.code + ": " + error.message, boost::json::value(error.to_json()));
}

std::optional<std::string> gateway_answer_line(unsigned status, std::string_view body, bool is_notification,
                                               const boost::json::value& id) {
  if (status == 202) return std::nullopt;
  if (status >= 200 && status <= 299) {
    const std::string_view text = trim_white_space(body);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  if (status == 503) {
    return bridge_error_reply(is_notification, id, "MCP_GATEWAY_DISABLED",
                              "MCP gateway is disabled in TaVo Remote settings");
  }
  if (status == 401 || status == 403) {
    return bridge_error_reply(is_notification, id, "AUTH_FAILED",
                              "GUI MCP gateway rejected bearer token or request headers");
  }
  return bridge_error_reply(is_notification, id, "EXECUTION_FAILED",
                            "GUI MCP gateway returned HTTP " + std::to_string(status));
}

bool is_valid_session_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::uint16_t parse_mcp_port_text(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0) {
    return kDefaultMcpGatewayPort;
  }
  return port;
}

}  // namespace tavo::app::mcp
