// Target summaries arrive from hosts and the cloud, and from the user interface as
// parsed values: every source must refuse hostile input cleanly, the sources must agree
// on what they accept, and what is accepted must survive a write and a second read.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/value_tree.hpp"
#include "json/writer.hpp"
#include "proto/records/targets.hpp"

namespace {

using tavo::json::read_json;
using tavo::proto::records::RemoteTargetSummary;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_text = read_json<RemoteTargetSummary>(text);
  if (!from_text) check(!from_text.error().empty());

  // The buffered source: when the whole value buffers (it counts every level, skipped
  // ones included), it accepts exactly what the text reader accepts.
  tavo::json::TextCursor cursor(text);
  tavo::json::ValueTree tree;
  if (tavo::json::read_value_tree(cursor, tree) && cursor.finish()) {
    const auto buffered = read_json<RemoteTargetSummary>(tree.root());
    check(buffered.has_value() == from_text.has_value());
    if (buffered) check(*buffered == *from_text);
  }

  if (!from_text || !tavo::is_valid_utf8(text)) return 0;

  // The parsed-document source reads the same record.
  boost::system::error_code ec;
  const boost::json::value document = boost::json::parse(text, ec);
  if (!ec) {
    const auto parsed = tavo::json::read_json_value<RemoteTargetSummary>(document);
    check(parsed && *parsed == *from_text);
  }

  // Both written forms read back equal.
  std::string compact;
  tavo::json::write_record_text(compact, *from_text);
  const auto again = read_json<RemoteTargetSummary>(compact);
  check(again && *again == *from_text);
  const auto sorted =
      tavo::json::read_json_value<RemoteTargetSummary>(tavo::json::write_record(*from_text));
  check(sorted && *sorted == *from_text);
  return 0;
}
