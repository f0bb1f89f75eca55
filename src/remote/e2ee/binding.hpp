#pragma once
// Channel bindings: a PIN or token is never sent, only HMAC-SHA-256 keyed with the
// session's transcript id over it, so a binding captured in one session is worthless in
// any other. The binding text is one part (64 lower-case hex digits, the secret as typed,
// trimmed, in Unicode NFC: a PIN typed with composed or decomposed accents is one PIN) or
// two parts joined by ":" (the second over the normalized secret: every Unicode
// white-space character and "-" removed, ASCII letters upper-cased), because the
// controller cannot know whether the host compares a static PIN exactly or a dynamic
// token normalized. The functions also take any other 32-byte key in place of a
// transcript id (the host keys its reconnect tickets this way).
//
// An all-zero transcript id stands for no session: bindings are empty and checks fail.

#include <span>
#include <string>
#include <string_view>

#include "remote/e2ee/handshake.hpp"

namespace tavo::remote::e2ee {

/// The binding of `secret` (possibly empty: blank secret or all-zero transcript id).
std::string compute_pin_channel_binding(const TranscriptId& transcript_id,
                                        std::string_view secret);

/// Whether the first part of `binding` proves `pin` exactly as given (trimmed, not
/// normalized otherwise) or its NFC form: a PIN kept as it was set is proven alike by a
/// controller that binds it as typed (as older ones do) and by one that binds it in NFC.
/// Only the first part is looked at, so a binding is one guess however many forms pass.
/// Refuses a blank PIN, a binding outside 1 to 256 bytes after trimming and a first part
/// that is not 64 hex digits (either case).
bool verify_exact_pin_channel_binding(const TranscriptId& transcript_id, std::string_view binding,
                                      std::string_view pin);

/// Whether either of the first two parts of `binding` proves the normalized `token`.
/// Both parts are always examined, so the time taken does not tell which one matched.
bool verify_dynamic_token_channel_binding(const TranscriptId& transcript_id,
                                          std::string_view binding, std::string_view token);

/// `secret` with every Unicode white-space character and "-" removed and ASCII a-z
/// upper-cased; other characters are kept.
std::string normalize_channel_secret(std::string_view secret);

}  // namespace tavo::remote::e2ee
