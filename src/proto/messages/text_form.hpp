#pragma once
// The one-line human-readable text of protocol values, used at the end of error texts
// when a request or the handshake receives an event it cannot use:
//
//   Error { code: "x", message: "y" }
//   TcpTunnelOpened { stream_id: 3, resolved_addr: None }
//   DisplayModes { target_id: "d", current: (1920, 1080), original: (1920, 1080), modes: [] }
//
// A record prints as its name and every field of its table, in declared order, absent
// optionals included (None / Some(..)); texts are quoted and escaped so the result stays
// on one line; enumerations print their CamelCase member name. Fields marked
// masked_in_text_form (session keys, tickets, tokens) print only a short prefix and their
// length, because these texts reach logs and the user's screen.

#include <string>
#include <string_view>

#include "proto/messages/event.hpp"

namespace tavo::proto::messages {

/// The text form of a message; never fails.
std::string event_text_form(const TrpRpcMessage& message);

// ---- Building blocks, shared with records' own text forms (record_text_form.hpp) -----

/// Appends `s` in double quotes, escaped as read errors show texts (quoted_debug):
/// \" \\ \n \r \t \0, other control, format, separator, unassigned and combining
/// characters as \u{hex}, a byte outside valid UTF-8 as U+FFFD; everything else as it is.
void append_debug_string(std::string& out, std::string_view s);

/// Appends a secret as its first few characters and its length: "0123…" (64 bytes).
void append_masked_secret(std::string& out, std::string_view s);

/// Appends a number the way diagnostic texts show it: 12.5, 3.0, 1e20, 1.5e-5, NaN, inf.
void append_debug_float(std::string& out, float v);
void append_debug_float(std::string& out, double v);

}  // namespace tavo::proto::messages
