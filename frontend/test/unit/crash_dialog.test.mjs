// The crash dialog's flow: consent, the four actions and their outcomes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeClock } from "./fakeClock.mjs";
import { loadTs } from "./loadTs.mjs";
import { refuse, scriptedCommands } from "./scriptedCommands.mjs";

const { readCrashReport, consentedFields, CrashFlow } = await loadTs("src/screens/crash/crashModel.ts");
const { errorText } = await loadTs("src/native/errors.ts");

const REPORT = {
  report_id: "r-1",
  crash_kind: "panic",
  error_summary: "fatal signal SIGSEGV",
  app_version: "0.1.8",
  occurred_at_ms: 5,
  breadcrumbs_scrubbed: ["subscribe_stream(platform=ios, fps=60)"],
  env_preview: { os_platform: "linux", os_version: "", cpu_arch: "x86_64", cpu_brand: null, memory_gb: 16, locale: "en_US" },
};

test("the environment preview shows what the report has; the OS version wins over the platform", () => {
  const report = readCrashReport(REPORT);
  assert.deepEqual(report.environment, [
    ["crash.envOs", "linux"],
    ["crash.envCpuArch", "x86_64"],
    ["crash.envMemory", "16 GB"],
    ["crash.envLocale", "en_US"],
  ]);
  const withVersion = readCrashReport({ ...REPORT, env_preview: { os_platform: "linux", os_version: "Debian 13" } });
  assert.deepEqual(withVersion.environment, [["crash.envOs", "Debian 13"]]);
  assert.equal(readCrashReport(null), null);
  assert.equal(readCrashReport({ error_summary: "no id" }), null);
});

test("consented fields: ticked, with something behind them", () => {
  const report = readCrashReport(REPORT);
  const bare = readCrashReport({ ...REPORT, breadcrumbs_scrubbed: [] });
  const cases = [
    [report, { environment: true, breadcrumbs: true, note: "was streaming" }, ["environment", "breadcrumbs", "user_note"]],
    [report, { environment: false, breadcrumbs: false, note: "   " }, []],
    [bare, { environment: false, breadcrumbs: true, note: "" }, []],
    [report, { environment: false, breadcrumbs: true, note: "" }, ["breadcrumbs"]],
  ];
  for (const [r, consent, fields] of cases) assert.deepEqual(consentedFields(r, consent), fields, JSON.stringify(consent));
});

function flow(answers) {
  const clock = new FakeClock();
  const native = scriptedCommands(answers);
  const seen = [];
  const crash = new CrashFlow(native.commands, (s) => seen.push(s), clock);
  return { clock, native, seen, crash, report: readCrashReport(REPORT) };
}

test("a sent report shows its id and fingerprint and closes 900 ms later", async () => {
  const { clock, native, seen, crash, report } = flow({
    submit_anonymous_crash_report: { accepted: true, crash_id: "c-77", fingerprint: "fp-1" },
  });
  await crash.submit(report, { environment: true, breadcrumbs: false, note: "  was streaming " }, true);
  assert.deepEqual(native.calls, [
    ["submit_anonymous_crash_report", { reportId: "r-1", consentedFields: ["environment", "user_note"], userNote: "was streaming", relaunchAfter: true }],
  ]);
  assert.deepEqual(crash.status, { kind: "submitted", crashId: "c-77", fingerprint: "fp-1" });
  await clock.advance(899);
  assert.equal(crash.status.kind, "submitted");
  await clock.advance(1);
  assert.equal(crash.status.kind, "closed");
  assert.deepEqual(seen.map((s) => s.kind), ["busy", "submitted", "closed"]);
});

test("refusals: a report already gone, and any other error as the reason", async () => {
  const gone = flow({ submit_anonymous_crash_report: refuse("ERR_CRASH_REPORT_NOT_FOUND: r-1") });
  await gone.crash.submit(gone.report, { environment: false, breadcrumbs: false, note: "" }, false);
  assert.deepEqual(gone.crash.status, { kind: "failed", key: "crash.noPendingReport" });
  assert.deepEqual(gone.native.calls[0][1].userNote, null);

  // This build sends no reports: the command is not built, and the user is told so.
  const unbuilt = flow({ submit_anonymous_crash_report: refuse("NOT_BUILT: submit_anonymous_crash_report") });
  await unbuilt.crash.submit(unbuilt.report, { environment: true, breadcrumbs: true, note: "" }, false);
  assert.equal(unbuilt.crash.status.key, "crash.submitFailed");
  assert.equal(errorText(unbuilt.crash.status.error, "en-US"), "This function is not available in this build");
  // A failed try can be tried again; it never closes by itself.
  await unbuilt.clock.advance(5000);
  assert.equal(unbuilt.crash.status.kind, "failed");
});

test("dismiss and relaunch only: the report id and the choice, then closed", async () => {
  for (const relaunch of [false, true]) {
    const { native, crash, report } = flow();
    await crash.dismiss(report, relaunch);
    assert.deepEqual(native.calls, [["dismiss_pending_crash_report", { reportId: "r-1", relaunchAfter: relaunch }]]);
    assert.equal(crash.status.kind, "closed");
    // Closed is the end: nothing more is sent.
    await crash.submit(report, { environment: true, breadcrumbs: true, note: "" }, false);
    assert.equal(native.calls.length, 1);
  }
  const failing = flow({ dismiss_pending_crash_report: refuse("STATE_NOT_READY: later") });
  await failing.crash.dismiss(failing.report, false);
  assert.equal(failing.crash.status.key, "crash.dismissFailed");
});
