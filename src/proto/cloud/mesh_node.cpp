/*
 * Writes mesh node summaries as JSON and reads them back from four kinds of input: reply bytes,
 * text, a held value and a parsed value. The readers only choose a `read_cloud_*` template and its
 * type argument: MeshNodeSummary reads one node, MeshNodeList reads a list entry by entry.
 */
#include "proto/cloud/mesh_node.hpp"

#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::MeshNodeSummary)
}  // namespace tavo::json

namespace tavo::proto::cloud {

std::string write_mesh_node_summary(const MeshNodeSummary& node) {
  std::string out;
  json::write_record_text(out, node);
  return out;
}

std::string write_mesh_node_list(const std::vector<MeshNodeSummary>& nodes) {
  std::string out;
  json::write_value_text(out, nodes);
  return out;
}

// Re-indents the compact text instead of writing the nodes a second way, so both forms carry the
// same keys and values.
std::string write_mesh_node_list_pretty(const std::vector<MeshNodeSummary>& nodes) {
  return json::indent_json_text(write_mesh_node_list(nodes));
}

Result<MeshNodeSummary> read_mesh_node_reply(std::string_view bytes) { return read_cloud_reply<MeshNodeSummary>(bytes); }
Result<MeshNodeSummary> read_mesh_node_text(std::string_view text) { return read_cloud_text<MeshNodeSummary>(text); }
Result<MeshNodeSummary> read_mesh_node_held(json::ValueRef value) { return read_cloud_held<MeshNodeSummary>(value); }
Result<MeshNodeSummary> read_mesh_node_value(const boost::json::value& value) {
  return read_cloud_value<MeshNodeSummary>(value);
}

Result<MeshNodeList> read_mesh_node_list_reply(std::string_view bytes) { return read_cloud_reply<MeshNodeList>(bytes); }
Result<MeshNodeList> read_mesh_node_list_text(std::string_view text) { return read_cloud_text<MeshNodeList>(text); }
Result<MeshNodeList> read_mesh_node_list_held(json::ValueRef value) { return read_cloud_held<MeshNodeList>(value); }
Result<MeshNodeList> read_mesh_node_list_value(const boost::json::value& value) {
  return read_cloud_value<MeshNodeList>(value);
}

std::string_view transport_path_kind_json(TransportPathKind kind) { return json::enum_name(kind); }

// Searches the debug table, so a new kind needs an entry there; a value without one gives an empty
// view. The names are string literals, so the view stays valid after the call.
std::string_view transport_path_kind_debug(TransportPathKind kind) {
  for (const auto& entry : json::enum_debug_names<TransportPathKind>) {
    if (entry.value == kind) return entry.name;
  }
  return {};
}

}  // namespace tavo::proto::cloud
