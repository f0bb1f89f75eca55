#pragma once
// How a cloud call turns what its HTTP attempt gave into its result: a transport failure
// is the call's prefix and the client's text; a status outside 2xx is the text of the
// error reply (with the call's status prefix where it has one); a 2xx reply is read whole
// as one record, and one that does not read is the call's decode prefix and the client's
// decode text, never the reader's own message.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/http_client.hpp"

namespace tavo::remote::cloud {

struct ReplyTexts {
  std::string_view transport;  // before the client's text of a failed attempt
  std::string_view decode;     // before the decode text of an unreadable 2xx reply
  /// Non-empty: an error status reads "<status_prefix><status>: <message>".
  std::string_view status_prefix = {};
};

/// The transport, status and unreadable-body outcomes; none for a 2xx reply. A reply
/// whose body failed after its head (limit, cut short) was received: the decode prefix.
std::optional<std::string> reply_failure(const HttpResult& result, const ReplyTexts& texts);

/// The outcome of a call whose 2xx reply carries `T`.
template <class T>
Result<T> read_reply(const HttpResult& result, const ReplyTexts& texts) {
  if (auto failure = reply_failure(result, texts)) return fail(std::move(*failure));
  auto read = proto::cloud::read_cloud_reply<T>(result->body);
  if (!read) return fail(std::string(texts.decode) + decode_error_text(result->url));
  return read;
}

/// The outcome of a call whose 2xx reply is not read (every failed attempt is a
/// transport failure).
Result<void> unread_reply(const HttpResult& result, const ReplyTexts& texts);

}  // namespace tavo::remote::cloud
