#pragma once
// Which on-screen source a stream shows. On the wire one JSON object: the key "source"
// names the variant and the variant's own fields stand beside it, e.g.
//   {"source":"desktop_window","window_id":4242}

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "json/fields.hpp"

namespace tavo::proto::records {

struct StreamSourceId {
  /// An app running on a virtual display of an Android target.
  struct AndroidVirtualApp {
    std::string package_name;
    std::uint32_t display_id = 0;
    friend bool operator==(const AndroidVirtualApp&, const AndroidVirtualApp&) = default;
  };
  /// One top-level window of a desktop, by the window system's id.
  struct DesktopWindow {
    std::uint64_t window_id = 0;
    friend bool operator==(const DesktopWindow&, const DesktopWindow&) = default;
  };
  /// One monitor of a desktop, counted from 0.
  struct DesktopMonitor {
    std::uint32_t monitor_index = 0;
    friend bool operator==(const DesktopMonitor&, const DesktopMonitor&) = default;
  };

  std::variant<AndroidVirtualApp, DesktopWindow, DesktopMonitor> source;

  friend bool operator==(const StreamSourceId&, const StreamSourceId&) = default;
};

/// The tag key and the tag text of each variant.
inline constexpr std::string_view kStreamSourceTag = "source";
std::string_view stream_source_tag(const StreamSourceId& id);

/// Compact JSON text, the tag first, appended to `out`.
void write_stream_source_text(std::string& out, const StreamSourceId& id);
/// The in-memory object, keys in ascending byte order.
boost::json::object write_stream_source(const StreamSourceId& id);

}  // namespace tavo::proto::records

namespace tavo::json {

template <>
inline constexpr auto record_fields<proto::records::StreamSourceId::AndroidVirtualApp> = FieldTable{
    required("package_name", &proto::records::StreamSourceId::AndroidVirtualApp::package_name),
    required("display_id", &proto::records::StreamSourceId::AndroidVirtualApp::display_id),
};
template <>
inline constexpr std::string_view record_name<proto::records::StreamSourceId::AndroidVirtualApp> =
    "StreamSourceId::AndroidVirtualApp";

template <>
inline constexpr auto record_fields<proto::records::StreamSourceId::DesktopWindow> = FieldTable{
    required("window_id", &proto::records::StreamSourceId::DesktopWindow::window_id),
};
template <>
inline constexpr std::string_view record_name<proto::records::StreamSourceId::DesktopWindow> =
    "StreamSourceId::DesktopWindow";

template <>
inline constexpr auto record_fields<proto::records::StreamSourceId::DesktopMonitor> = FieldTable{
    required("monitor_index", &proto::records::StreamSourceId::DesktopMonitor::monitor_index),
};
template <>
inline constexpr std::string_view record_name<proto::records::StreamSourceId::DesktopMonitor> =
    "StreamSourceId::DesktopMonitor";

}  // namespace tavo::json
