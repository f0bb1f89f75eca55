// Acknowledgements and windows come from controllers: whatever they send, every viewer
// receives the terminal's output in order, in packets within the limit, with what it has
// unacknowledged bounded, continuing from the oldest kept byte when it fell behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "remote/pty/pty_session.hpp"

namespace {

using namespace tavo::remote::pty;

void check(bool ok) {
  if (!ok) std::abort();
}

/// The terminal's output is a pattern with a prime period, so any stretch can be checked.
constexpr std::size_t kPeriod = 251;
std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % kPeriod); }

/// Whether `bytes` are the output at `offset`.
bool is_output_at(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> p(kPeriod + PtyOutboundEvent::kMaxOutputChunk);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = byte_at(i);
    return p;
  }();
  return bytes.size() <= PtyOutboundEvent::kMaxOutputChunk &&
         std::memcmp(bytes.data(), pattern.data() + offset % kPeriod, bytes.size()) == 0;
}

class Recorder final : public PtyEventSink {
 public:
  bool push(PtyOutboundEvent event) override {
    if (closed) return false;
    if (auto* o = std::get_if<PtyOutboundEvent::Output>(&event.value)) outputs.push_back(std::move(*o));
    return true;
  }
  std::vector<PtyOutboundEvent::Output> outputs;
  std::uint64_t next = 0;     // where the viewer's output continues
  std::uint64_t resumed = 0;  // where it last continued after falling behind
  bool closed = false;
};

struct Input {
  const std::uint8_t* p;
  std::size_t left;
  std::uint64_t take(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && left > 0; ++i, --left) v = (v << 8) | *p++;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PtyInnerState s(80, 24);
  std::map<std::uint16_t, std::shared_ptr<Recorder>> sinks;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> chunk;
  Input in{data, size};
  for (int step = 0; step < 200 && in.left > 0; ++step) {
    const auto op = in.take(1) % 6;
    const auto num = static_cast<std::uint16_t>(in.take(1) % 3);
    const ViewerKey key{"c", num};
    switch (op) {
      case 0: {  // output, sometimes more than the ring holds
        const std::size_t n = static_cast<std::size_t>(in.take(2)) * 19;
        chunk.resize(n);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(s.current_offset() + i);
        s.ring.append(chunk);
        break;
      }
      case 1: {  // attach, replacing an earlier attachment
        auto sink = std::make_shared<Recorder>();
        sink->next = s.current_offset();
        ViewerAttachment v;
        v.connection_id = "c";
        v.last_ack_at = now;
        v.sender = sink;
        v.acked_offset = v.sent_offset = s.current_offset();
        v.term_num = num;
        s.viewers[key] = std::move(v);
        sinks[num] = sink;
        break;
      }
      case 2: {  // acknowledgement with any offset and window
        const std::uint64_t offset = in.take(8);
        const auto window = static_cast<std::uint32_t>(in.take(4));
        if (auto it = s.viewers.find(key); it != s.viewers.end()) apply_viewer_ack(it->second, offset, window, now);
        break;
      }
      case 3:
        s.viewers.erase(key);
        break;
      case 4:
        if (auto it = sinks.find(num); it != sinks.end()) it->second->closed = true;
        break;
      default:
        break;
    }
    deliver_output(s);
    for (auto& [n, sink] : sinks) {
      for (const auto& o : sink->outputs) {
        check(o.term_num == n);
        check(!o.bytes.empty() && o.bytes.size() <= PtyOutboundEvent::kMaxOutputChunk);
        // In order; a jump only forward, to the oldest byte the ring still holds.
        check(o.offset == sink->next || (o.offset > sink->next && o.offset == s.ring_base_offset()));
        if (o.offset != sink->next) sink->resumed = o.offset;
        check(is_output_at(o.bytes, o.offset));
        sink->next = o.offset + o.bytes.size();
      }
      sink->outputs.clear();
    }
    bool held = false;
    for (const auto& [k, v] : s.viewers) {
      check(v.sent_offset <= s.current_offset());
      check(v.acked_offset <= v.sent_offset);
      // What it was given and has not acknowledged stays within the largest window.
      const Recorder& sink = *sinks.at(k.second);
      check(sink.next <= v.sent_offset);
      const std::uint64_t floor = std::max(v.acked_offset, sink.resumed);
      check(sink.next <= floor || sink.next - floor <= kMaxViewerWindow);
      held = held || v.sent_offset < s.current_offset();
    }
    // Something is held back exactly when a viewer has not had everything.
    check(output_held_back(s, now) == held);
  }
  return 0;
}
