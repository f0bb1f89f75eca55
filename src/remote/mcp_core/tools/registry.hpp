#pragma once
// The tools an agent is offered, in tools/list order, one line each. Adding a tool is its
// file in this folder (a McpTool named <name>_tool in namespace tools), its line here and
// its definition in the catalogue's golden; the registry (registry.cpp) and the count
// (catalogue.hpp) follow from this list.

#define TAVO_MCP_TOOLS(X) \
  X(list_devices)         \
  X(connect)              \
  X(disconnect)           \
  X(capabilities)         \
  X(set_mode)             \
  X(open_panel)           \
  X(exec_command)         \
  X(term_list)            \
  X(term_open)            \
  X(term_write)           \
  X(term_read)            \
  X(term_signal)          \
  X(term_resize)          \
  X(term_close)           \
  X(fs_list)              \
  X(fs_stat)              \
  X(fs_mkdir)             \
  X(fs_delete)            \
  X(fs_read_text)         \
  X(fs_write_text)        \
  X(fs_upload)            \
  X(fs_download)          \
  X(tunnel_open)          \
  X(tunnel_list)          \
  X(tunnel_close)         \
  X(system_state)         \
  X(screen_capture)       \
  X(pointer_action)       \
  X(scroll)               \
  X(keyboard_type)        \
  X(paste_text)           \
  X(keyboard_key)         \
  X(action_sequence)      \
  X(clipboard_get)        \
  X(clipboard_set)        \
  X(ui_tree)              \
  X(capture_displays)     \
  X(wait_ui)              \
  X(semantic_act)         \
  X(release_inputs)       \
  X(system_act)
