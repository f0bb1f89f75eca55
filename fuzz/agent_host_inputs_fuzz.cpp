// What the local host reads from outside its own code: the security settings file (any
// local program may write it), and the broadcast frame ring, which another process writes.
// A hostile settings text is refused or read back unchanged after a write; a hostile ring
// (any header, slot headers and data) makes the consumer's reads fail or answer frames
// whose sizes match their buffers, never read or write outside the mapping.
//
// Input: one selector byte, then the settings text (selector even) or the ring's bytes
// (selector odd): the first 128 bytes go to the header, the next 64 to the resync slot's
// header, 64 to the header of encoded slot (byte 0 mod 6), 64 to the raw slot's header,
// and the rest to the start of each slot's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/host_security_settings.hpp"
#include "platform/app_group.hpp"
#include "platform/frame_ring.hpp"
#include "platform/frame_ring_layout.hpp"
#include "platform/mono_clock.hpp"

namespace {

namespace ring = tavo::platform::ring;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t fixed_clock() noexcept { return 5'000'000; }

void settings(std::string_view text) {
  auto first = tavo::app::read_host_security_settings(text);
  if (!first) return;
  const std::string written = tavo::app::write_host_security_settings(*first);
  auto second = tavo::app::read_host_security_settings(written);
  check(second.has_value() && *second == *first);
}

std::uint8_t* mapped_ring() {
  static std::uint8_t* r = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("tavo-ring-fuzz-" + std::to_string(::getpid()));
    tavo::platform::set_app_group_container(dir);
    tavo::platform::set_monotonic_clock(fixed_clock);
    return tavo::platform::map_frame_ring();
  }();
  return r;
}

void ring_reads(const std::uint8_t* data, std::size_t size) {
  std::uint8_t* r = mapped_ring();
  if (r == nullptr) return;
  auto put = [&](std::size_t at, std::size_t n) {
    const std::size_t k = std::min(n, size);
    std::memcpy(r + at, data, k);
    data += k, size -= k;
  };
  std::memset(r, 0, 256);
  put(0, 128);
  put(ring::kResyncSlotAt, 64);
  const std::uint32_t slot = size > 0 ? data[0] % ring::kEncodedSlotCount : 0;
  put(ring::encoded_slot_at(slot), 64);
  put(ring::kRawSlotAt, 64);
  const std::size_t rest = std::min<std::size_t>(size, 4096);
  std::memcpy(r + ring::kResyncSlotAt + ring::kSlotHeaderSize, data, rest);
  std::memcpy(r + ring::encoded_slot_at(slot) + ring::kSlotHeaderSize, data, rest);
  std::memcpy(r + ring::kRawSlotAt + ring::kSlotHeaderSize, data, rest);
  for (std::uint32_t after : {0u, 1u, 0xFFFFFFFFu, slot}) {
    if (auto f = tavo::platform::frame_ring_take_video_frame(after)) {
      check(f->size >= 1 && f->size <= ring::kEncodedSlotCapacity && f->data != nullptr);
      volatile std::uint8_t last = f->data[f->size - 1];
      (void)last;
    }
    std::vector<std::uint8_t> rgba;
    if (auto f = tavo::platform::frame_ring_take_raw_rgba(after, rgba)) {
      check(rgba.size() == std::size_t{f->width} * f->height * 4 && !rgba.empty());
      volatile std::uint8_t last = rgba.back();
      (void)last;
    }
  }
  (void)tavo::platform::frame_ring_latest_video_seq();
  (void)tavo::platform::frame_ring_capture_seq();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    settings(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    ring_reads(data + 1, size - 1);
  }
  return 0;
}
