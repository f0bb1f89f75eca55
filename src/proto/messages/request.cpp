#include "proto/messages/request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/out_of_line_variant_impl.hpp"
#include "json/writer.hpp"

TAVO_INSTANTIATE_OUT_OF_LINE_VARIANT(tavo::proto::messages::TrpRpcRequest);

namespace tavo::proto::messages {
namespace {

// "req_id" sorts after "method" and "params", so appending it keeps the envelope sorted.
static_assert(std::string_view("params") < "req_id" && std::string_view("method") < "params");

template <class Alternative>
void write_alternative_text(const Alternative& alternative, std::string& out) {
  out.append("{\"method\":");
  json::append_json_string(out, Alternative::method);
  if constexpr (json::FieldRecord<Alternative>) {
    out.append(",\"params\":");
    json::write_record_text(out, alternative);
  }
  out.push_back('}');
}

}  // namespace

void write_request_text(const TrpRpcRequest& request, std::string& out) {
  std::visit([&](const auto& alternative) { write_alternative_text(alternative, out); },
             request);
}

std::string write_request_text(const TrpRpcRequest& request) {
  std::string out;
  out.reserve(128);
  write_request_text(request, out);
  return out;
}

boost::json::object write_request_value(const TrpRpcRequest& request) {
  boost::json::object out;
  out.reserve(3);
  out.emplace("method", request_method(request));
  std::visit(
      [&](const auto& alternative) {
        if constexpr (json::FieldRecord<std::remove_cvref_t<decltype(alternative)>>) {
          out.emplace("params", json::write_record(alternative));
        }
      },
      request);
  return out;
}

std::string write_numbered_request(const TrpRpcRequest& request, std::uint64_t req_id) {
  // The sorted envelope in one pass: a file chunk is copied once, not through a tree.
  return std::visit(
      [&](const auto& alternative) {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        std::string out;
        out.append("{\"method\":");
        if constexpr (json::FieldRecord<Alternative>) {
          out.reserve(json::text_size_hint(alternative) + 64);
          json::append_json_string(out, Alternative::method);
          out.append(",\"params\":");
          json::write_record_text_sorted(out, alternative);
        } else {
          json::append_json_string(out, Alternative::method);
        }
        out.append(",\"req_id\":");
        json::append_unsigned(out, req_id);
        out.push_back('}');
        return out;
      },
      request);
}

std::optional<RequestTextParts> write_upload_chunk_request_parts(const req::UploadPackageChunk& chunk,
                                                                 std::uint64_t req_id) {
  if (!json::json_string_is_plain(chunk.data_base64)) return std::nullopt;
  // The text of the same chunk with empty data, cut where the data goes: "data_base64" sorts
  // first among the chunk's keys, so its empty value is the first `"data_base64":""`.
  const std::string text = write_numbered_request(req::UploadPackageChunk{chunk.upload_id, chunk.offset, {}}, req_id);
  constexpr std::string_view kKey = "\"data_base64\":\"";
  const std::size_t at = text.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t cut = at + kKey.size();
  return RequestTextParts{text.substr(0, cut), text.substr(cut)};
}

}  // namespace tavo::proto::messages
