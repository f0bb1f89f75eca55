#pragma once
// The broadcast frame ring: the memory-mapped file in which the broadcast producer (a
// separate process) publishes its sign of life, raw NV12 frames and encoded video frames,
// and in which its consumers ask for key frames, a stop and stream settings. Every integer
// is little-endian at a fixed offset; single words are read and written atomically, slot
// contents are guarded by their sequence words (0 = never written, odd = being written).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo::platform::ring {

inline constexpr std::string_view kFileName = "tavo_replaykit_ring_v1.bin";
/// The file's folder inside the app-group container.
inline constexpr std::string_view kFolder = "Library/Caches";

inline constexpr std::uint32_t kMagic = 0x54565250;
inline constexpr std::uint32_t kVersion = 1;

inline constexpr std::uint32_t kEncodedSlotCount = 6;
inline constexpr std::uint32_t kEncodedSlotCapacity = 524'288;
inline constexpr std::uint32_t kResyncSlotCapacity = 524'288;
inline constexpr std::uint32_t kRawSlotCapacity = 972'000;

// Header words.
inline constexpr std::size_t kMagicAt = 0;
inline constexpr std::size_t kVersionAt = 4;
inline constexpr std::size_t kProducerActiveAt = 8;
inline constexpr std::size_t kStopRequestedAt = 12;
inline constexpr std::size_t kHeartbeatAt = 16;  // u64
inline constexpr std::size_t kLatestVideoSeqAt = 24;
inline constexpr std::size_t kKeyframeRequestsAt = 28;
inline constexpr std::size_t kVideoHintAAt = 52;
inline constexpr std::size_t kVideoHintBAt = 56;
inline constexpr std::size_t kVideoHintFlagAt = 60;
inline constexpr std::size_t kCaptureSeqAt = 64;
inline constexpr std::size_t kEncodedSlotCountAt = 68;
inline constexpr std::size_t kEncodedSlotCapacityAt = 72;
inline constexpr std::size_t kResyncSlotCapacityAt = 76;
inline constexpr std::size_t kRawSlotCapacityAt = 80;

inline constexpr std::size_t kSlotHeaderSize = 64;
inline constexpr std::size_t kResyncSlotAt = 128;
inline constexpr std::size_t kEncodedSlotsAt = 524'480;
inline constexpr std::size_t kEncodedSlotStride = kSlotHeaderSize + kEncodedSlotCapacity;  // 524,352
inline constexpr std::size_t kRawSlotAt = 3'670'592;
inline constexpr std::size_t kRawDataEnd = kRawSlotAt + kSlotHeaderSize + kRawSlotCapacity;  // 4,642,656
inline constexpr std::size_t kFileSize = 4'642'688;

/// Offset of the header of encoded slot k (0 to 5).
constexpr std::size_t encoded_slot_at(std::uint32_t k) { return kEncodedSlotsAt + kEncodedSlotStride * k; }

// Fields of an encoded slot (the resync slot and the six encoded slots), from its header.
inline constexpr std::size_t kSlotSeqlockAt = 0;
inline constexpr std::size_t kSlotSeqAt = 4;
inline constexpr std::size_t kSlotWidthAt = 8;
inline constexpr std::size_t kSlotHeightAt = 12;
inline constexpr std::size_t kSlotCodecAt = 16;
inline constexpr std::size_t kSlotKeyframeAt = 20;
inline constexpr std::size_t kSlotRotationAt = 24;
inline constexpr std::size_t kSlotSizeAt = 28;
// Fields of the raw slot that differ.
inline constexpr std::size_t kRawFullRangeAt = 24;
inline constexpr std::size_t kRawSizeAt = 28;

static_assert(kResyncSlotAt + kSlotHeaderSize + kResyncSlotCapacity == kEncodedSlotsAt);
static_assert(encoded_slot_at(kEncodedSlotCount) == kRawSlotAt);
static_assert(kRawDataEnd == 4'642'656);
static_assert(kFileSize == (kRawDataEnd + 63) / 64 * 64);

}  // namespace tavo::platform::ring
