#pragma once
// Unicode Normalization Form C (canonical composition), through ICU. Two texts that
// differ only in how their characters are composed ("é" as one code point or as "e" with a
// combining accent, as one keyboard or another types it) have one NFC form: secrets a person
// types are compared in it.

#include <string>
#include <string_view>

namespace tavo {

/// `text` in NFC when it is valid UTF-8; text that is not valid UTF-8 (or that ICU cannot
/// normalise) as it is, so that it is still compared byte for byte. ASCII is its own NFC
/// and costs no conversion. The working copies are wiped before they are freed; the text
/// returned is the caller's to wipe when it holds a secret.
std::string to_nfc(std::string_view text);

}  // namespace tavo
