// The readers of the session cryptography's outside input: handshake frames, sealed
// records, secrets sealed at rest, channel bindings, transcript signatures and relay lane
// addresses. The first byte picks the reader; the rest is its input. Round trips that must
// hold are checked on the way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "remote/e2ee/record.hpp"

namespace e2ee = tavo::remote::e2ee;

namespace {

// One fixed 32-byte key serves as record key, X25519 private key and at-rest key, so no key
// material varies between runs.
const std::vector<std::uint8_t> kKey(32, 0x33);

e2ee::TranscriptId transcript() {
  e2ee::TranscriptId t{};
  t.fill(0x5A);
  return t;
}

void records(std::span<const std::uint8_t> input) {
  // As a record to open, by all three forms; they must agree.
  auto a = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  // Each way of opening gets its own cipher from the same key: a successful open advances the
  // sequence number, so a shared cipher would meet the second call in a different state.
  auto b = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  auto c = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  std::vector<std::uint8_t> payload;
  // open_in_place works on the buffer it is given, and the fuzzer's input is const, hence the
  // copy.
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  const auto opened = a.open(input);
  const auto into = b.open_into(input, payload);
  const auto in_place = c.open_in_place(copy);
  if (opened.has_value() != into.has_value() || opened.has_value() != in_place.has_value())
    __builtin_trap();
  // The check above has already trapped on any disagreement, so when opened holds a value,
  // in_place does too and may be dereferenced.
  if (opened && (opened->payload != payload ||
                 !std::equal(payload.begin(), payload.end(), in_place->payload.begin(),
                             in_place->payload.end())))
    __builtin_trap();
  if (!opened && a.seq() != 0) __builtin_trap();  // a failure never advances

  // As a payload to seal: it must open to itself.
  auto sealer = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  auto opener = e2ee::TrpE2eeHalfCipher::from_raw_key(kKey).value();
  // Sealing must succeed for any first byte and any length. An empty input has no input[0], so 1
  // stands in and an empty payload is sealed.
  auto record = sealer.seal(input.empty() ? 1 : input[0], input);
  if (!record) __builtin_trap();
  auto back = opener.open(*record);
  if (!back || !std::equal(back->payload.begin(), back->payload.end(), input.begin(), input.end()))
    __builtin_trap();
}

void handshake(std::span<const std::uint8_t> input) {
  (void)e2ee::is_client_e2ee_init_frame(input);
  // The implication runs one way: an accepted init must be recognised as one, but a recognised
  // frame may still be refused.
  if (auto accepted = e2ee::accept_client_e2ee_init(input)) {
    if (!e2ee::is_client_e2ee_init_frame(input)) __builtin_trap();
  }
  // finish consumes the handshake, so each input starts a new one; its result is dropped and only
  // a crash or sanitizer report would count.
  auto client = e2ee::E2eeClientHandshake::start_with_key(
      tavo::X25519Ephemeral::from_private_key(kKey).value());
  (void)std::move(client).finish(input);
  e2ee::HandshakeFrame expected{};
  (void)e2ee::constant_time_eq_34(input, expected);
}

void texts(std::string_view text) {
  // Opened text that itself looks sealed is left out of the round trip. For the rest, the
  // comparison covers the whole result, so a failed second open traps as well.
  if (auto opened = e2ee::open_secret_at_rest(kKey, text);
      opened && !e2ee::is_sealed_secret_at_rest(*opened)) {
    auto sealed = e2ee::seal_secret_at_rest(kKey, *opened);
    if (!sealed || e2ee::open_secret_at_rest(kKey, *sealed) != opened) __builtin_trap();
  }
  const auto t = transcript();
  const std::string binding = e2ee::compute_pin_channel_binding(t, text);
  if (!binding.empty() && !e2ee::verify_exact_pin_channel_binding(t, binding, text)) __builtin_trap();
  // Text with nothing left after trimming and normalising is not held to the dynamic-token check,
  // even if it produced a binding.
  if (!binding.empty() && !e2ee::normalize_channel_secret(tavo::trim_white_space(text)).empty() &&
      !e2ee::verify_dynamic_token_channel_binding(t, binding, text))
    __builtin_trap();
  (void)e2ee::verify_exact_pin_channel_binding(t, text, "1234");
  (void)e2ee::verify_dynamic_token_channel_binding(t, text, "AB12");
  const std::size_t split = text.find('|');
  const std::string_view key = text.substr(0, split);
  // Only the first '|' splits: "ab|cd|e" gives key "ab" and rest "cd|e". Without one, split + 1
  // would wrap to 0 and repeat the whole text, so rest is set empty.
  const std::string_view rest = split == std::string_view::npos ? "" : text.substr(split + 1);
  (void)e2ee::verify_host_transcript_signature(key, t, rest);
  (void)e2ee::verify_controller_transcript_signature(key, t, rest, rest);
  (void)e2ee::ed25519_pubkey_fingerprint(text);
  (void)tavo::proto::cloud::split_relay_substream_sid(text);
  for (unsigned lane : {0u, 7u, 16u}) (void)e2ee::derive_media_relay_lane_ws_url(text, lane);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With no selector byte, data[0] would be out of bounds and size - 1 would wrap.
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // The remainder gives every byte value a reader: 4 % 3 is 1, a handshake.
  switch (data[0] % 3) {
    case 0: records(input); break;
    case 1: handshake(input); break;
    default: texts({reinterpret_cast<const char*>(input.data()), input.size()}); break;
  }
  return 0;
}
