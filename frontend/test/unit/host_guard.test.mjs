// The host guard: what it reads out of the host status and what its actions send.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";
import { refuse, scriptedCommands } from "./scriptedCommands.mjs";

const { readGuardView, secondsLeft, GuardActions } = await loadTs("src/screens/guard/guardModel.ts");

const approval = (id, name = "Laptop") => ({ request_id: id, client_name: name, client_platform: "linux", peer_addr: "10.0.0.9:5000", expires_at_ms: 31_000 });

test("pending approvals: the list and the single field merged, each request once", () => {
  const view = readGuardView({
    active_controllers: [{ session_id: "s1", client_name: "<b>Desk</b>", peer_addr: "10.0.0.2", is_relay: true }, { client_name: "no id" }],
    pending_approvals: [approval("apr_1"), approval("apr_2"), { client_name: "no id" }],
    pending_approval: approval("apr_1"),
    shield_paused: false,
    listening: true,
  });
  assert.deepEqual(view.approvals.map((a) => a.requestId), ["apr_1", "apr_2"]);
  assert.deepEqual(view.controllers.map((c) => [c.sessionId, c.clientName, c.isRelay]), [["s1", "<b>Desk</b>", true]]);
  assert.deepEqual(readGuardView({ pending_approval: approval("apr_9") }).approvals.map((a) => a.requestId), ["apr_9"]);
  assert.deepEqual(readGuardView(null), {
    controllers: [],
    approvals: [],
    paused: false,
    listening: false,
    phase: null,
    headline: { key: "settings.hostTitle" },
  });
  assert.equal(secondsLeft({ expiresAtMs: 31_000 }, 1_500), 30);
  assert.equal(secondsLeft({ expiresAtMs: 31_000 }, 40_000), 0);
});

function guard(answers) {
  const native = scriptedCommands(answers);
  const shown = [];
  const actions = new GuardActions(native.commands, { toast: (key) => shown.push(["toast", key]), error: (e) => shown.push(["error", e]) });
  return { native, shown, actions };
}

test("a decision sends the request id and the decision only", async () => {
  const { native, actions } = guard({ resolve_incoming_control_approval: { pending_approval: null } });
  assert.deepEqual(await actions.decide("apr_1", true), { pending_approval: null });
  await actions.decide("apr_2", false);
  assert.deepEqual(native.calls, [
    ["resolve_incoming_control_approval", { requestId: "apr_1", approved: true }],
    ["resolve_incoming_control_approval", { requestId: "apr_2", approved: false }],
  ]);
});

test("disconnect and stop carry their reasons and toasts; a refusal is shown and no toast", async () => {
  const { native, shown, actions } = guard();
  await actions.disconnect();
  await actions.stopHosting();
  await actions.setCollapsed(true);
  assert.deepEqual(native.calls, [
    ["disconnect_active_agent_sessions", { reason: "in_app_guard_disconnect" }],
    ["stop_all_agent_sessions", { reason: "in_app_guard_pause_host" }],
    ["set_host_guard_collapsed", { collapsed: true }],
  ]);
  assert.deepEqual(shown, [["toast", "tavo.guardDisconnectedToast"], ["toast", "agentShield.stoppedToast"]]);

  const failing = guard({ stop_all_agent_sessions: refuse("STATE_NOT_READY: not yet") });
  assert.equal(await failing.actions.stopHosting(), null);
  assert.deepEqual(failing.shown, [["error", "STATE_NOT_READY: not yet"]]);
});

test("hosting that waits for the screen: the guard shares it, then resumes; a refused share stops there", async () => {
  const waiting = { shield_paused: true, remember_hosting_state: true, hosting_remembered: true, screen_capture_granted: false, supported: true };
  assert.equal(readGuardView(waiting).phase, "waits-for-screen");
  assert.deepEqual(readGuardView(waiting).headline, { key: "settings.hostingWaits" });

  const ok = guard({ resume_agent_hosting: { listening: true } });
  assert.deepEqual(await ok.actions.shareScreenAndResume(), { listening: true });
  assert.deepEqual(ok.native.names(), ["request_mobile_screen_capture", "resume_agent_hosting"]);

  const refused = guard({ request_mobile_screen_capture: refuse("SCREEN_CAPTURE_REFUSED: no") });
  assert.equal(await refused.actions.shareScreenAndResume(), null);
  assert.deepEqual(refused.native.names(), ["request_mobile_screen_capture"]);
  assert.deepEqual(refused.shown, [["error", "SCREEN_CAPTURE_REFUSED: no"]]);
});
