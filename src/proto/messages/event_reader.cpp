#include "proto/messages/event_reader.hpp"

#include <array>
#include <utility>

#include "json/tagged_envelope.hpp"
#include "proto/messages/event_data_reader.hpp"

namespace tavo::proto::messages {

namespace {

using detail::EventDataReader;

const std::array<EventDataReader, kEventCount>& data_readers() {
  static const auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<EventDataReader, sizeof...(I)>{detail::event_data_reader<I>()...};
  }(std::make_index_sequence<kEventCount>{});
  return table;
}

// The message being read, for the shared envelope reader.
class EventContent final : public json::TaggedContent {
 public:
  explicit EventContent(TrpRpcMessage& out) : out_(out), readers_(data_readers()) {}
  bool read_text(std::size_t index, json::TextCursor& cur) override { return readers_[index].text(cur, out_); }
  bool read_tree(std::size_t index, json::ValueRef data, std::string& error) override {
    return readers_[index].tree(data, out_, error);
  }
  // Every event carries data.
  bool read_absent(std::size_t) override { return false; }

 private:
  TrpRpcMessage& out_;
  const std::array<EventDataReader, kEventCount>& readers_;
};

constexpr std::string_view kReqIdKey = "req_id";

constexpr json::TaggedEnvelope kEventEnvelope{.tag_key = "event",
                                              .content_key = "data",
                                              .expecting = "adjacently tagged enum TrpRpcMessage",
                                              .names = kEventTags,
                                              .id_key = kReqIdKey};

}  // namespace

EventRead read_event_detailed(std::string_view text) {
  // Values skipped under unknown keys may nest without limit: skipping does not recurse.
  json::TextCursor cur(text, json::ReadOptions{.depth_budget = 128, .skipped_values_count = false});
  EventRead result{.message = TrpRpcMessage{}, .req_id = std::nullopt};
  EventContent content(*result.message);
  if (!json::read_tagged(cur, kEventEnvelope, content, result.req_id)) {
    result.message = std::unexpected(std::move(cur.error()));
    // A reply's id stands after "data" and "event": it may not have been reached.
    result.req_id = json::top_level_id(text, kReqIdKey);
  }
  return result;
}

Result<TrpRpcMessage> read_event(std::string_view text) {
  auto r = read_event_detailed(text);
  if (!r.message) return fail(r.message.error().text());
  return std::move(*r.message);
}

Result<TrpRpcMessage> read_event_data(std::size_t index, json::ValueRef data) {
  if (index >= kEventCount) return fail("no event with index " + std::to_string(index));
  TrpRpcMessage out;
  std::string error;
  if (!data_readers()[index].tree(data, out, error)) return fail(std::move(error));
  return out;
}

}  // namespace tavo::proto::messages
