/*
 * Exercises recording into a bounded buffer and the life of the resulting scripts: JSON in and
 * out, import checks, compaction, joining and files. The helpers build scripts that differ only in
 * name and event offsets, and each test then changes the one or two fields it is about. Failures
 * are compared as whole texts, so the wording of an error is as fixed here as the rule behind it.
 * The tests share no state, and only the last one touches the disk, inside its own temporary
 * folder.
 */
#include "core/recorder.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/core_test_support.hpp"

#include "support/temp_dir.hpp"

namespace tavo::core {
namespace {

namespace fs = std::filesystem;

using core_test::error_of;
using core_test::tap;
// Only the slot and the last two floats vary, so two sticks of one slot differ in nothing but dx
// and dy.
InputDomainEvent stick(std::uint32_t slot, float dx, float dy) { return {Joystick{slot, 0.2f, 0.8f, 0.1f, dx, dy}}; }

// Offsets are stored in the order given, without sorting, so that a test can build a script that
// runs backwards. The acknowledgement is set because the import check refuses a script without it.
AutomationScript script_of(std::string name, std::vector<std::uint64_t> offsets) {
  AutomationScript s;
  s.name = std::move(name);
  s.source_resolution = {1280, 720};
  s.tos_acknowledged = true;
  for (std::uint64_t at : offsets) s.events.push_back({at, tap(0, 0.5f, 0.5f, true)});
  return s;
}

std::vector<std::uint64_t> offsets_of(const std::deque<RecordedEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.offset_ms);
  return out;
}

TEST(EventRecorder, RecordsOnlyWhenStartedAfterTheAcknowledgement) {
  EventRecorder recorder(1920, 1080);
  EXPECT_EQ(recorder.max_events(), 8192u);
  // Neither started nor acknowledged at this point; the error names the missing start.
  EXPECT_EQ(error_of(recorder.record(1, tap(0, 0.5f, 0.5f, true))),
            "Automation / playback error: EventRecorder is not currently recording");
  EXPECT_EQ(error_of(recorder.start_recording()),
            "Automation / playback error: User must acknowledge the one-time game Terms-of-Service compliance "
            "notice before recording macros");
  // A refused start must leave the recorder stopped, not half started.
  EXPECT_FALSE(recorder.recording());
  recorder.set_acknowledged(true);
  ASSERT_TRUE(recorder.start_recording());
  ASSERT_TRUE(recorder.record(5, tap(0, 0.5f, 0.5f, true)));
  ASSERT_TRUE(recorder.start_recording());  // a running recording starts again empty
  // The event recorded at 5 is gone, so a caller that wants it must take it before starting again.
  EXPECT_TRUE(recorder.events().empty());
}

TEST(EventRecorder, DropsTheOldestEventWhenFull) {
  auto three = EventRecorder::with_capacity(100, 100, 3);
  // A capacity of 0 behaves as 1, so there is still room for the latest event.
  auto one = EventRecorder::with_capacity(100, 100, 0);
  for (EventRecorder* r : {&three, &one}) {
    r->set_acknowledged(true);
    ASSERT_TRUE(r->start_recording());
    // Recording into a full buffer still succeeds; losing the oldest event is not reported as an
    // error.
    for (std::uint64_t at : {10, 20, 30, 40}) ASSERT_TRUE(r->record(at, tap(0, 0.5f, 0.5f, true)));
  }
  // Four events into three places: 40 pushes out 10. With one place, each event pushes out the one
  // before it.
  EXPECT_EQ(offsets_of(three.events()), (std::vector<std::uint64_t>{20, 30, 40}));
  EXPECT_EQ(offsets_of(one.events()), (std::vector<std::uint64_t>{40}));
}

TEST(AutomationScriptJson, DefaultsTheOptionalKeysAndWritesThemAll) {
  // Leaves out tos_acknowledged, step_mode, sync_enabled and segments, the keys that may be
  // missing.
  const auto bare = AutomationScript::from_json(
      R"({"schema_version":1,"name":"m","source_resolution":[1280,720],"loop_playback":true,
          "events":[{"offset_ms":7,"event":{"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true}}]})");
  ASSERT_TRUE(bare) << error_of(bare);
  EXPECT_FALSE(bare->tos_acknowledged);
  EXPECT_EQ(bare->step_mode, RecordingStepMode::precision);
  EXPECT_FALSE(bare->sync_enabled);
  EXPECT_TRUE(bare->segments.empty());
  // Reading and accepting are separate steps: the text parses, but the missing flag became false
  // and so the import check refuses it.
  EXPECT_EQ(error_of(bare->validate_for_import()),
            "Automation / playback error: script 'm' is not marked as ToS-acknowledged; re-record it after "
            "acknowledging the compliance notice");

  AutomationScript s = script_of("m", {7});
  s.step_mode = RecordingStepMode::realtime;
  s.segments = {"a"};
  // The whole text is compared, which fixes key order, two-space indentation and one array element
  // per line. Keys that hold their default, such as sync_enabled, are written too.
  EXPECT_EQ(s.to_json(), R"({
  "schema_version": 1,
  "name": "m",
  "source_resolution": [
    1280,
    720
  ],
  "loop_playback": false,
  "tos_acknowledged": true,
  "step_mode": "realtime",
  "sync_enabled": false,
  "segments": [
    "a"
  ],
  "events": [
    {
      "offset_ms": 7,
      "event": {
        "kind": "tap",
        "slot": 0,
        "x_norm": 0.5,
        "y_norm": 0.5,
        "pressed": true
      }
    }
  ]
})");
  EXPECT_EQ(AutomationScript::from_json(s.to_json()).value(), s);
  // The positional form: all nine values in order.
  EXPECT_EQ(AutomationScript::from_json(R"([1,"m",[1280,720],false,true,"realtime",false,["a"],
      [[7,["tap",0,0.5,0.5,true]]]])").value(), s);
  // The column counts the spaces inside the raw string: 6 of indentation, 22 for loop_playback, 12
  // for the step_mode key and 6 for the value end at 46, the closing quote. Indenting the literal
  // differently changes the expected text.
  EXPECT_EQ(error_of(AutomationScript::from_json(R"({"schema_version":1,"name":"m","source_resolution":[1,2],
      "loop_playback":false,"step_mode":"slow","events":[]})")),
            "Automation / playback error: Failed to deserialize AutomationScript: unknown variant `slow`, expected "
            "`precision` or `realtime` at line 2 column 46");
}

TEST(AutomationScriptImport, ChecksInOrderNamingTheScript) {
  // Has no events either, so the version error proves that the version is checked before
  // emptiness.
  AutomationScript v2 = script_of("v2", {});
  v2.schema_version = 2;
  // Equal offsets (5, 5) are allowed; only the drop from 5 to 3 fails. The event number in the
  // error counts from 0, hence #3.
  AutomationScript backwards = script_of("b", {0, 5, 5, 3});
  AutomationScript bad_event = script_of("e", {0});
  // The event's own error, prefix included, is placed after the script's, which is why the prefix
  // appears twice in the expected text.
  bad_event.events[0].event = tap(0, 1.5f, 0.5f, true);
  const std::pair<AutomationScript, std::string_view> cases[] = {
      {script_of("ok", {0, 0, 9}), ""},
      {v2, "Automation / playback error: script 'v2' has unsupported schema_version 2 (expected 1)"},
      {script_of("empty", {}), "Automation / playback error: script 'empty' contains no events"},
      {backwards, "Automation / playback error: script 'b' event #3 goes backwards in time (3 < 5)"},
      {bad_event,
       "Automation / playback error: script 'e' event #0: Automation / playback error: x_norm must be a finite "
       "value within 0.0..=1.0, got 1.5"},
  };
  for (const auto& [script, error] : cases) {
    SCOPED_TRACE(script.name);
    const auto r = script.validate_for_import();
    if (error.empty()) {
      EXPECT_TRUE(r) << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), error);
    }
  }
  EXPECT_EQ(script_of("n", {}).duration_ms(), 0u);
  // The duration is the offset of the last event, not the largest one: 1000 then 900 gives 900.
  EXPECT_EQ(script_of("n", {1000, 900}).duration_ms(), 900u);
}

struct CompactionCase {
  const char* name;
  std::vector<RecordedEvent> in;
  std::vector<RecordedEvent> out;
};

TEST(Compaction, KeepsWhatMattersForReplay) {
  // Case one: the repeat at 110 goes, and the release 0.1 away from its press gets a press at 200
  // - 12 = 188. Case two: a release 0.02 away needs none, and a release with no press before it is
  // dropped. Case three: 8 - 12 would fall below zero, so the press lands at 0, behind the one
  // already there. Case four: a move is compared with the last one kept for its slot, so 0.95 is
  // dropped after 1 but kept after 0.
  const CompactionCase cases[] = {
      {"a held press repeats; a release far from it gets its own press first",
       {{100, tap(0, 0.5f, 0.5f, true)}, {110, tap(0, 0.5f, 0.5f, true)}, {200, tap(0, 0.6f, 0.5f, false)}},
       {{100, tap(0, 0.5f, 0.5f, true)}, {188, tap(0, 0.6f, 0.5f, true)}, {200, tap(0, 0.6f, 0.5f, false)}}},
      {"a release near its press, and one of a free slot",
       {{5, tap(1, 0.5f, 0.5f, false)}, {10, tap(1, 0.5f, 0.5f, true)}, {20, tap(1, 0.52f, 0.5f, false)}},
       {{10, tap(1, 0.5f, 0.5f, true)}, {20, tap(1, 0.52f, 0.5f, false)}}},
      {"a synthetic press before 12 ms lands at 0 and sorts first",
       {{0, tap(2, 0.1f, 0.1f, true)}, {3, stick(0, 0.0f, 0.0f)}, {8, tap(2, 0.9f, 0.9f, false)}},
       {{0, tap(2, 0.1f, 0.1f, true)}, {0, tap(2, 0.9f, 0.9f, true)}, {3, stick(0, 0.0f, 0.0f)},
        {8, tap(2, 0.9f, 0.9f, false)}}},
      {"small joystick moves of one slot",
       {{0, stick(0, 1, 0)}, {1, stick(0, 0.95f, 0.05f)}, {2, stick(0, 0, 0)}, {3, stick(0, 0.95f, 0.05f)},
        {4, stick(1, 0.95f, 0.05f)}},
       {{0, stick(0, 1, 0)}, {2, stick(0, 0, 0)}, {3, stick(0, 0.95f, 0.05f)}, {4, stick(1, 0.95f, 0.05f)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutomationScript::compact_to_precision(c.in), c.out);
  }
}

TEST(Composition, ChainsScriptsEndToEnd) {
  AutomationScript a = script_of("A", {0, 1000});
  AutomationScript b = script_of("B", {0, 500});
  // From here b differs from a in every setting checked below, so each expectation shows which
  // script the result follows.
  b.source_resolution = {1920, 1080};
  b.step_mode = RecordingStepMode::realtime;
  b.sync_enabled = true;
  b.loop_playback = true;
  const auto ab = AutomationScript::compose(std::vector{a, b});
  ASSERT_TRUE(ab) << error_of(ab);
  EXPECT_EQ(ab->name, "A + B");
  EXPECT_EQ(ab->segments, (std::vector<std::string>{"A", "B"}));
  std::vector<std::uint64_t> offsets;
  for (const auto& e : ab->events) offsets.push_back(e.offset_ms);
  // B is shifted by A's duration of 1000, so its offsets 0 and 500 become 1000 and 1500. The
  // shared 1000 is fine, since equal offsets pass the import check.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 1000, 1000, 1500}));
  EXPECT_EQ(ab->source_resolution, (std::array<std::uint32_t, 2>{1280, 720}));
  // Looping does not carry over from B, while its realtime mode and sync flag do.
  EXPECT_FALSE(ab->loop_playback);
  EXPECT_TRUE(ab->tos_acknowledged);
  EXPECT_EQ(ab->step_mode, RecordingStepMode::realtime);
  EXPECT_TRUE(ab->sync_enabled);

  // Offsets saturate instead of wrapping.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The shift is max - 1, so adding G's 5 would wrap to a small offset and send the script
  // backwards.
  const auto far = AutomationScript::compose(std::vector{script_of("F", {max - 1}), script_of("G", {0, 5})});
  ASSERT_TRUE(far);
  EXPECT_EQ(far->events.back().offset_ms, max);

  EXPECT_EQ(error_of(AutomationScript::compose({})), "Automation / playback error: compose requires at least one script");
  AutomationScript unacknowledged = script_of("U", {0});
  unacknowledged.tos_acknowledged = false;
  // One script that fails the import check fails the whole composition, and the error names that
  // script, here the second.
  EXPECT_EQ(error_of(AutomationScript::compose(std::vector{a, unacknowledged})),
            "Automation / playback error: script 'U' is not marked as ToS-acknowledged; re-record it after "
            "acknowledging the compliance notice");
}

TEST(AutomationScriptFiles, ExportImportAndFolderImport) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "scripts";
  // The scripts folder does not exist yet; exporting has to create it.
  ASSERT_TRUE(script_of("one", {0, 10}).export_to_file(folder / "b.JSON"));
  ASSERT_TRUE(script_of("two", {}).export_to_file(folder / "a.json"));  // exported, not importable
  test::put_file(folder / "c.txt", "not a script");
  EXPECT_EQ(AutomationScript::import_from_file(folder / "b.JSON").value(), script_of("one", {0, 10}));
  const auto all = AutomationScript::import_from_dir(folder);
  // The text file is left out, but a script that fails its check stays in the list with its error,
  // so a caller can report it.
  ASSERT_EQ(all.size(), 2u);
  // Ordered by path, not by the order of writing. The upper-case extension counts as JSON.
  EXPECT_EQ(all[0].first, folder / "a.json");
  EXPECT_EQ(error_of(all[0].second), "Automation / playback error: script 'two' contains no events");
  EXPECT_EQ(all[1].first, folder / "b.JSON");
  EXPECT_TRUE(all[1].second);
  // A missing folder reads as an empty list, while a missing single file is an error.
  EXPECT_TRUE(AutomationScript::import_from_dir(dir.path() / "missing").empty());
  EXPECT_EQ(error_of(AutomationScript::import_from_file(dir.path() / "none.json")),
            "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo::core
