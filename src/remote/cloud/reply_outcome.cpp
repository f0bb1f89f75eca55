#include "remote/cloud/reply_outcome.hpp"

namespace tavo::remote::cloud {

std::optional<std::string> reply_failure(const HttpResult& result, const ReplyTexts& texts) {
  if (!result) {
    const auto& e = result.error();
    if (e.kind == HttpErrorKind::body) return std::string(texts.decode) + e.message;
    return std::string(texts.transport) + e.message;
  }
  if (result->is_success()) return std::nullopt;
  std::string message = CloudClient::extract_err_message(result->status, result->body);
  if (texts.status_prefix.empty()) return message;
  return std::string(texts.status_prefix) + std::to_string(result->status) + ": " + message;
}

Result<void> unread_reply(const HttpResult& result, const ReplyTexts& texts) {
  if (!result) return fail(std::string(texts.transport) + result.error().message);
  if (auto failure = reply_failure(result, texts)) return fail(std::move(*failure));
  return {};
}

}  // namespace tavo::remote::cloud
