#include "proto/records/stream_source.hpp"

#include "json/writer.hpp"

namespace tavo::proto::records {

namespace {

constexpr std::string_view tag_of(const StreamSourceId::AndroidVirtualApp&) {
  return "android_virtual_app";
}
constexpr std::string_view tag_of(const StreamSourceId::DesktopWindow&) { return "desktop_window"; }
constexpr std::string_view tag_of(const StreamSourceId::DesktopMonitor&) {
  return "desktop_monitor";
}

}  // namespace

std::string_view stream_source_tag(const StreamSourceId& id) {
  return std::visit([](const auto& v) { return tag_of(v); }, id.source);
}

void write_stream_source_text(std::string& out, const StreamSourceId& id) {
  std::visit(
      [&](const auto& v) {
        out.append("{\"source\":");
        json::append_json_string(out, tag_of(v));
        std::string fields;
        json::write_record_text(fields, v);
        if (fields.size() > 2) {  // the variant's members, without their braces
          out.push_back(',');
          out.append(fields, 1, fields.size() - 2);
        }
        out.push_back('}');
      },
      id.source);
}

boost::json::object write_stream_source(const StreamSourceId& id) {
  return std::visit(
      [](const auto& v) {
        boost::json::value object = json::write_record(v);
        object.as_object().emplace(kStreamSourceTag, boost::json::string_view(tag_of(v)));
        json::sort_keys(object);
        return std::move(object.as_object());
      },
      id.source);
}

}  // namespace tavo::proto::records
