#include "proto/messages/event.hpp"

#include <exception>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/out_of_line_variant_impl.hpp"
#include "json/writer.hpp"

TAVO_INSTANTIATE_OUT_OF_LINE_VARIANT(tavo::proto::messages::TrpRpcMessage);

namespace tavo::proto::messages {
namespace {

// "req_id" sorts after "data" and "event", so appending it keeps the envelope sorted.
static_assert(std::string_view("data") < "event" && std::string_view("event") < "req_id");

template <class Variant>
void write_variant_text(const Variant& variant, std::string& out) {
  out.append("{\"event\":");
  json::append_json_string(out, Variant::event);
  out.append(",\"data\":");
  json::write_record_text(out, variant);
  out.push_back('}');
}

}  // namespace

void write_event_text(const TrpRpcMessage& message, std::string& out) {
  std::visit([&](const auto& variant) { write_variant_text(variant, out); }, message);
}

std::string write_event_text(const TrpRpcMessage& message) {
  std::string out;
  out.reserve(128);
  write_event_text(message, out);
  return out;
}

boost::json::object write_event_value(const TrpRpcMessage& message) {
  boost::json::object out;
  out.reserve(3);
  std::visit([&](const auto& variant) { out.emplace("data", json::write_record(variant)); },
             message);
  out.emplace("event", event_tag(message));
  return out;
}

Result<std::string> serialize_rpc_reply(const TrpRpcMessage& message,
                                        std::optional<std::uint64_t> req_id) {
  try {
    if (!req_id) return write_event_text(message);
    // The sorted envelope, written straight into one buffer: a reply carrying a file
    // chunk is copied once, not into a tree and out of it again.
    return std::visit(
        [&](const auto& variant) {
          std::string out;
          out.reserve(json::text_size_hint(variant) + 64);
          out.append("{\"data\":");
          json::write_record_text_sorted(out, variant);
          out.append(",\"event\":");
          json::append_json_string(out, std::remove_cvref_t<decltype(variant)>::event);
          out.append(",\"req_id\":");
          json::append_unsigned(out, *req_id);
          out.push_back('}');
          return out;
        },
        message);
  } catch (const std::exception& e) {
    return fail(std::string("JSON writer failed: ") + e.what());
  }
}

void append_download_chunk_reply_tail(std::string& out, const evt::DownloadChunk& chunk, std::uint64_t req_id) {
  // The chunk's keys in ascending byte order, as the tree form has them.
  static_assert(std::string_view("data_base64") < "eof" && std::string_view("eof") < "offset" &&
                std::string_view("offset") < "transfer_id");
  out.append(chunk.eof ? "\",\"eof\":true,\"offset\":" : "\",\"eof\":false,\"offset\":");
  json::append_unsigned(out, chunk.offset);
  out.append(",\"transfer_id\":");
  json::append_json_string(out, chunk.transfer_id);
  out.append("},\"event\":");
  json::append_json_string(out, evt::DownloadChunk::event);
  out.append(",\"req_id\":");
  json::append_unsigned(out, req_id);
  out.push_back('}');
}

}  // namespace tavo::proto::messages
