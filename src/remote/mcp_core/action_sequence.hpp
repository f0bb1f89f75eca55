#pragma once
// A batch of up to eight GUI steps run as one tool call: every step is checked before the
// first is sent (kinds, coordinates against one snapshot, key chords, 16,384 bytes of text
// and 8,000 ms of waits in total), then the steps run in order under one hard deadline,
// each after a fresh look at the human's pause and the control mode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "proto/records/targets.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/input_primitives.hpp"
#include "remote/mcp_core/snapshots.hpp"
#include "remote/mcp_core/tool_args.hpp"

namespace tavo::remote::mcp_core {

inline constexpr std::size_t kMaxSequenceSteps = 8;
inline constexpr std::uint64_t kMaxSequenceTextBytes = 16'384;
inline constexpr std::uint64_t kMaxSequenceWaitMs = 8'000;
inline constexpr std::uint64_t kMaxSequenceStepWaitMs = 3'000;
inline constexpr std::uint64_t kSequenceTimeoutMs = 25'000;

/// One checked step, with its points already projected.
struct SequenceStep {
  enum class Kind : std::uint8_t { click, double_click, drag, scroll, type, key, wait };
  Kind kind = Kind::wait;
  RemotePoint at;
  RemotePoint to;                      // drag
  std::string text;                    // type: the text; key: the key
  std::vector<std::string> modifiers;  // key
  std::uint64_t ms = 0;                // wait: as planned (cut to 3,000 when it runs); drag: 60..2,000
  float dx = 0;                        // scroll, pixels
  float dy = -120;
};

/// Checks `steps` (the elements of the "steps" argument of `args`, each read by that
/// argument's fields) in order (index from 0); the first failure is the answer: an unknown kind
/// (ACTION_SEQUENCE_INVALID), a pointer step without `snapshot` (SNAPSHOT_REQUIRED), bad
/// coordinates or space (the readers' and the projection's errors), a key the chord parser
/// refuses, wheel amounts that are not finite as floats, the text and wait totals.
McpResult<std::vector<SequenceStep>> validate_action_steps(const McpArgs& args, const boost::json::array& steps,
                                                           std::string_view coord_space,
                                                           const std::optional<SnapshotMeta>& snapshot);

/// Runs the steps in order on `target`, counting the finished ones in `completed`. Before
/// each step the pacer's leave (a refusal releases held input; dirty once a step
/// finished). Clicks, drags (left button), scrolls and typed text wait for no
/// acknowledgement; keys go as dispatch_parsed_key_chord does. Past the pacer's deadline
/// held input is released and the answer is TIMEOUT "tavo_action_sequence exceeded
/// {limit}ms hard timeout after {completed} steps", retryable, dirty when a step finished
/// or was under way.
boost::asio::awaitable<McpResult<void>> run_action_sequence(McpInputSession& session, McpInputPacer& pacer,
                                                            const proto::records::RemoteTargetSummary& target,
                                                            const std::vector<SequenceStep>& steps,
                                                            std::uint64_t limit_ms, std::uint64_t& completed);

}  // namespace tavo::remote::mcp_core
