// The payload conventions of the command wrappers.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { buildCommandArgs } = await loadTs("src/native/args.ts");

test("keys follow the native order, absent optionals are null, blank credentials are null", () => {
  const args = buildCommandArgs("smart_connect_mesh_node", {
    forceReconnect: true,
    preferredOfficialNodeId: "  ",
    securityPin: " 123456 ",
    node: { id: "n" },
  });
  assert.deepEqual(Object.entries(args), [
    ["node", { id: "n" }],
    ["securityPin", "123456"],
    ["selfHostedRelayId", null],
    ["preferredOfficialNodeId", null],
    ["forceReconnect", true],
  ]);
});

test("optional texts that are content are sent as given", () => {
  // Terminal input and notes keep their spaces; only credentials and addresses are trimmed.
  assert.deepEqual(buildCommandArgs("write_remote_terminal", { hostId: "h", termNum: 1, text: "  " }), {
    hostId: "h",
    termNum: 1,
    dataBase64: null,
    text: "  ",
  });
  assert.equal(buildCommandArgs("sign_in_avantis_account", { email: "a", cloudUrl: "\t" }).cloudUrl, null);
});

test("the page's defaults fill absent values and yield to given ones", () => {
  const cases = [
    ["subscribe_remote_stream", { hostId: "h", targetId: "t" }, { maxFps: 144, preferH264: null }],
    ["subscribe_remote_stream", { hostId: "h", targetId: "t", maxFps: 60 }, { maxFps: 60 }],
    ["capture_target_thumbnail", { hostId: "h", targetId: "t" }, { maxWidth: 384 }],
    ["get_diagnostic_log_snapshot", {}, { maxLines: 250, warnOnly: false }],
    ["list_security_audit_logs", {}, { limit: 60 }],
    ["get_mcp_audit_recent", { limit: null }, { limit: 50 }],
    ["launch_remote_app", { hostId: "h", targetId: "t", packageName: "p" }, { autoStart: true, orientation: null }],
    ["open_remote_terminal", { hostId: "h", targetId: "t", cols: 80, rows: 24 }, { persistent: true }],
    ["submit_pending_connect_auth", { hostId: "h", securityPin: "1" }, { attemptId: null, trustDevice: false }],
    ["submit_pending_connect_auth", { securityPin: "1", trustDevice: true }, { trustDevice: true }],
    ["confirm_qr_login_uri", { qrUri: "q", trustMode: "t" }, { idleTimeoutMins: 30 }],
    ["sign_in_avantis_account", { email: "e" }, { mode: "login", password: null }],
    ["resize_remote_terminal", { hostId: "h", termNum: 2, cols: 1, rows: 1 }, { pixelWidth: 0, pixelHeight: 0 }],
  ];
  for (const [name, input, expected] of cases) {
    const args = buildCommandArgs(name, input);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(args[key], value, `${name}.${key}`);
  }
});

test("sizes and counters are made what the native side reads", () => {
  const pip = buildCommandArgs("enter_android_pip_mode", { width: 3.4, height: 100.6 });
  assert.deepEqual(pip, { width: 16, height: 101 });
  assert.deepEqual(buildCommandArgs("set_android_auto_pip_state", { eligible: true, width: NaN, height: 2 }), {
    eligible: true,
    width: 16,
    height: 9,
  });
  assert.deepEqual(buildCommandArgs("set_remote_display_resolution", { hostId: "h", targetId: "t", width: -3, height: 1079.5 }), {
    hostId: "h",
    targetId: "t",
    width: 0,
    height: 1080,
  });
  assert.deepEqual(
    buildCommandArgs("send_remote_video_ack", { hostId: "h", ackedSeq: -1, renderDelayMs: 70000, rxKbps: -5, jitterMs: -2 }),
    { hostId: "h", ackedSeq: 4294967295, renderDelayMs: 65535, rxKbps: 0, jitterMs: 0 },
  );
  assert.equal(buildCommandArgs("send_remote_video_ack", { hostId: "h", ackedSeq: 2 ** 32 + 7 }).ackedSeq, 7);
});

test("keys a command does not read are not sent; an unknown command is refused", () => {
  // The approval answers approve or reject only: a trust flag is not part of it.
  assert.deepEqual(buildCommandArgs("resolve_incoming_control_approval", { requestId: "r", approved: true, trustDevice: true }), {
    requestId: "r",
    approved: true,
  });
  assert.throws(() => buildCommandArgs("resolve_manual_approval", {}), /unknown command/);
});
