#include "proto/cloud/signal_envelope.hpp"

#include <exception>

#include "json/read_record.hpp"
#include "json/tagged_envelope.hpp"
#include "json/writer.hpp"
#include "proto/cloud/signal_envelope_payloads.hpp"

namespace tavo::proto::cloud {

namespace {

// The message being read, for the shared envelope reader.
class SignalContent final : public json::TaggedContent {
 public:
  explicit SignalContent(SignalMessage& out) : out_(out) {}
  bool read_text(std::size_t index, json::TextCursor& cur) override {
    return detail::signal_payload_reader(index).text(cur, out_);
  }
  bool read_tree(std::size_t index, json::ValueRef payload, std::string& error) override {
    return detail::signal_payload_reader(index).tree(payload, out_, error);
  }
  // Every variant carries a payload.
  bool read_absent(std::size_t) override { return false; }

 private:
  SignalMessage& out_;
};

constexpr json::TaggedEnvelope kSignalEnvelope{.tag_key = "type",
                                               .content_key = "payload",
                                               .expecting = "adjacently tagged enum SignalEnvelope",
                                               .names = kSignalTags,
                                               .id_key = {}};

}  // namespace

void SignalEnvelope::write(const SignalEnvelope& envelope, std::string& out) {
  std::visit(
      [&](const auto& variant) {
        out.append("{\"type\":");
        json::append_json_string(out, std::remove_cvref_t<decltype(variant)>::tag);
        out.append(",\"payload\":");
        json::write_record_text(out, variant);
        out.push_back('}');
      },
      envelope.message);
}

Result<std::string> SignalEnvelope::serialize(const SignalEnvelope& envelope) {
  try {
    std::string out;
    out.reserve(256);
    write(envelope, out);
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("JSON writer failed: ") + e.what());
  }
}

Result<SignalEnvelope> SignalEnvelope::deserialize(std::string_view text) {
  // Values skipped under unknown keys may nest without limit: skipping does not recurse.
  json::TextCursor cur(text);
  SignalEnvelope out;
  SignalContent content(out.message);
  std::optional<std::uint64_t> no_id;
  if (!json::read_tagged(cur, kSignalEnvelope, content, no_id)) return fail(cur.error().text());
  return out;
}

Result<SignalEnvelope> SignalEnvelope::read_buffered_payload(std::size_t index, json::ValueRef payload) {
  if (index >= kSignalVariantCount) return fail("no signalling variant with index " + std::to_string(index));
  SignalEnvelope out;
  std::string error;
  if (!detail::signal_payload_reader(index).tree(payload, out.message, error)) return fail(std::move(error));
  return out;
}

}  // namespace tavo::proto::cloud
