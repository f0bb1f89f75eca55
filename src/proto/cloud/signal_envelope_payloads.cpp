/*
 * Builds one pair of payload readers for each variant index and hands out the pair asked for. Both
 * readers first make their variant the active one in the caller's message and then fill it in
 * place, so a failed read has already replaced what the message held.
 */
#include "proto/cloud/signal_envelope_payloads.hpp"

#include <array>
#include <utility>

#include "json/read_record.hpp"

namespace tavo::proto::cloud::detail {

namespace {

template <std::size_t I>
SignalPayloadReader payload_reader() {
  using Variant = std::variant_alternative_t<I, SignalMessage>;
  static constexpr json::RecordStyle kStyle{"struct variant SignalEnvelope::", Variant::variant_name, false};
  return {
      [](json::TextCursor& cur, SignalMessage& out) {
        return json::read_record(cur, out.template emplace<I>(), kStyle);
      },
      [](json::ValueRef payload, SignalMessage& out, std::string& error) {
        return json::read_record(payload, out.template emplace<I>(), kStyle, error);
      },
  };
}

}  // namespace

const SignalPayloadReader& signal_payload_reader(std::size_t index) {
  static const auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<SignalPayloadReader, sizeof...(I)>{payload_reader<I>()...};
  }(std::make_index_sequence<kSignalVariantCount>{});
  return table[index];
}

}  // namespace tavo::proto::cloud::detail
