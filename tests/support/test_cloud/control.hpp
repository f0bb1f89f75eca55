#pragma once
// The control port of the test cloud: HTTP with JSON bodies, on 127.0.0.1 only, for a
// process that drives the cloud from outside (a browser test, a whole-road test).
//
//   GET  /state                  {"base_url","plain_base_url","https_port","plain_port",
//                                 "authority_pubkey_hex","tls_handshakes",
//                                 "tls_connections","plain_connections","now_ms"}
//   GET  /requests               {"requests":[{"connection","tls","alpn","method","target",
//                                 "headers":[[name,value],...],"body_base64","body"
//                                 (only when the body is UTF-8),"scripted"},...]}
//   POST /requests/clear         empties the record
//   POST /script                 {"route":"GET /v1/mesh/nodes","replies":[reply,...]}, a
//                                reply: {"status","reason","headers":[[name,value],...],
//                                "body" or "body_base64","pad_to" (spaces appended up to
//                                that many bytes),"content_length","delay_ms",
//                                "trickle_bytes","trickle_interval_ms","close_after"}
//   POST /scripts/clear          drops every queued reply
//   POST /accounts               {"email","password","display_name"} -> {"user_id"}
//   POST /sign-in-device         {"email","device":{"device_id","device_name","os_platform",
//                                "node_kind","apk_flavor","public_key_hex"}} -> the login reply
//   POST /mesh-devices           {"email","devices":[<the register route's body>,...],"online"
//                                (default true)} -> {"device_count"}: the account's devices,
//                                added or replaced by id, none signed in
//   POST /policy                 {"email","policy":<any JSON>}
//   POST /release                {"product","platform","release":<any JSON>}: what GET
//                                "/v1/releases/latest" answers for them from now on
//   POST /changelogs             {"product","items":[changelog entry,...]}: the public
//                                changelog of the product from now on
//   POST /next-qr                {"qr_id","secret"}
//   POST /clock                  {"advance_ms":n} -> {"now_ms"}
//   GET  /reset-code?email=E     {"code"}, 404 when none
//   POST /feedback-reply         {"feedback_id","responder","text"}: a public reply to the
//                                ticket (its status becomes "answered"); 404 for an unknown ticket
//   POST /signal/push            {"device_id","message":<signalling envelope>}; 404 without a session
//   POST /signal/hostility       {"mode": "never_upgrade" | "oversized_frame" | "broken_framing" |
//                                "flood" | "silence", "device_id" (a live session; without it
//                                the next connection)}
//   GET  /signal/record?device_id=D  {"messages":[text,...],"pings","connected"}
// Failures answer {"error":"<text>"} with 400 (or 404 for an unknown path).

#include <string>
#include <utility>

namespace tavo::test {
class TestCloud;
}

namespace tavo::test::control {

/// The status and JSON body of the control request.
std::pair<unsigned, std::string> handle(TestCloud& cloud, const std::string& method, const std::string& target,
                                        const std::string& body);

}  // namespace tavo::test::control
