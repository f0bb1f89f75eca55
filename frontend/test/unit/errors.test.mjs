// Native error texts as user messages: the rules in order, cooldown seconds, host-key
// fingerprints, leading-code stripping, and the catalogue behind the keys.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { mapNativeError, cooldownSeconds, errorText } = await loadTs("src/native/errors.ts");
const { CATALOG, translate } = await loadTs("src/i18n/catalog.ts");

const key = (text) => {
  const m = mapNativeError(text);
  return m.key ?? `text:${m.text}`;
};

// A save the disk refused: the file and the cause as the native side names them, and what
// holds all the same; a path holding another rule's word is still a save that failed.
test("a save the disk refused names the file, the cause and what still holds", () => {
  const cases = [
    ["SAVE_FAILED: /d/host_security.json was not saved: no space left on the disk of /d",
     "/d/host_security.json was not saved: no space left on the disk of /d. Nothing was changed."],
    ["SAVE_FAILED: /rate_limited/hosts.json was not saved: this user may not write in /rate_limited",
     "/rate_limited/hosts.json was not saved: this user may not write in /rate_limited. Nothing was changed."],
    ["SAVE_FAILED: /d/mcp_policy.json was not saved: no space left on the disk of /d; agents stay paused until the program ends",
     "/d/mcp_policy.json was not saved (no space left on the disk of /d): the change holds until the program ends, but not after a restart."],
    ["SAVE_FAILED: /d/trusted_controllers.json was not saved: /d is on a read-only disk; the revocation holds and is saved as soon as the disk takes it",
     "/d/trusted_controllers.json was not saved (/d is on a read-only disk): the revocation holds and is saved as soon as the disk has room. Until then a restart would trust the controller again."],
    ["SAVE_FAILED: /d/host_security.json was not saved: no space left on the disk of /d; hosting stopped, but it resumes at the next start",
     "Hosting stopped, but /d/host_security.json was not saved (no space left on the disk of /d): hosting resumes at the next start."],
    ["SAVE_FAILED: something else", "The change was not saved, so it was not made"],
  ];
  for (const [text, shown] of cases) assert.equal(errorText(text, "en-US"), shown, text);
  assert.equal(
    errorText(cases[0][0], "zh-CN"),
    "/d/host_security.json 未能保存：/d 所在的磁盘已没有空间。未做任何更改。",
  );
});

test("each rule's texts reach its message", () => {
  const cases = [
    ["", "errors.genericOperationFailed"],
    ["AUTH_COOLDOWN: wait", "errors.authCooldownNoSec"],
    ["Auth_Brute_Force_Locked", "errors.authCooldownNoSec"],
    ["HOST_UNCONFIGURED_SECURITY: no pin", "errors.hostUnconfiguredSecurity"],
    ["submit_auth failed: Remote_Control_Disabled", "errors.hostUnconfiguredSecurity"],
    ["auth_remote_control_disabled", "errors.hostUnconfiguredSecurity"],
    ["MANUAL_APPROVAL_TIMEOUT: no answer", "errors.manualApprovalTimeout"],
    ["auth_manual_timeout", "errors.manualApprovalTimeout"],
    ["manual_rejected: approval timeout", "errors.manualApprovalTimeout"],
    ["MANUAL_APPROVAL_REJECTED: 等待确认超时", "errors.manualApprovalTimeout"],
    ["manual_rejected", "errors.manualApprovalRejected"],
    ["AUTH_MANUAL_REJECTED by user", "errors.manualApprovalRejected"],
    ["pin_or_token_required", "errors.pinOrTokenRequired"],
    ["invalid_pin_or_token", "errors.invalidPinOrToken"],
    ["HTTP 401 Unauthorized", "errors.invalidPinOrToken"],
    ["E2EE_REQUIRED: plaintext refused", "errors.e2eeOrIdentityMismatch"],
    ["host_identity_mismatch", "errors.e2eeOrIdentityMismatch"],
    ["INVALID_CONTROLLER_SIGNATURE", "errors.e2eeOrIdentityMismatch"],
    ["AGENT_SHIELD_PAUSED", "errors.agentShieldPaused"],
    ["TARGET_HOSTING_DISABLED", "tavo.targetHostingDisabledToast"],
    ["kicked_by_host_user", "tavo.kickedByHostToast"],
    ["target_offline_signaling", "tavo.targetOfflineSignalingToast"],
    ["device is Not currently connected to signaling gateway", "tavo.targetOfflineSignalingToast"],
    ["self_connection_forbidden", "tavo.selfConnectionForbiddenToast"],
    ["CROSS_ACCOUNT_FORBIDDEN", "tavo.crossAccountForbiddenToast"],
    ["Cross-account control is disabled", "tavo.crossAccountForbiddenToast"],
    ["relay_quota_exceeded", "errors.relayQuotaExceeded"],
    ["BPU_INSUFFICIENT", "errors.relayQuotaExceeded"],
    ["PERM_TERMINAL_DISABLED: off", "terminal.errTerminalDisabled"],
    ["PERM_MCP_DISABLED", "errors.mcpDisabled"],
    ["PERM_PRIVILEGED_PORT_BLOCKED", "errors.privilegedPortBlocked"],
    ["HOST_USER_NOT_LOGGED_IN", "terminal.errHostUserNotLoggedIn"],
    ["HOST_SCREEN_LOCKED", "terminal.errHostScreenLocked"],
    ["TERM_VERIFY_RATE_LIMITED", "errors.authCooldownNoSec"],
    ["TERM_VERIFY_FAILED", "terminal.errVerifyFailed"],
    ["PLATFORM_CAP_UNSUPPORTED: no pty", "terminal.errPlatformUnsupported"],
    ["CAPABILITY_UNSUPPORTED: terminal", "terminal.errPlatformUnsupported"],
    ["SESSION_TERMINAL_LIMIT", "terminal.errSessionLimit"],
    ["VIRTUAL_DISPLAY_LIMIT_REACHED", "stage.errVirtualDisplayLimit"],
    ["VIRTUAL_DISPLAY_DRIVER_MISSING", "stage.errVirtualDisplayIddMissing"],
    ["VIRTUAL_DISPLAY_IDD_MISSING", "stage.errVirtualDisplayIddMissing"],
    ["VIRTUAL_DISPLAY_XRANDR_MISSING", "stage.errVirtualDisplayUnsupported"],
    ["VIRTUAL_DISPLAY_X11_UNAVAILABLE", "stage.errVirtualDisplayUnsupported"],
    ["VIRTUAL_DISPLAY_PHYSICAL_PROTECTED", "stage.errVirtualDisplayPhysicalProtected"],
    ["VIRTUAL_DISPLAY_NOT_FOUND", "stage.errVirtualDisplayNotFound"],
    ["VIRTUAL_DISPLAY_ENABLE_FAILED", "stage.errVirtualDisplayFailed"],
    ["Create_Virtual_Display_Failed", "stage.errVirtualDisplayFailed"],
    ["set_display_resolution_failed", "errors.displayResolutionFailed"],
    ["DISPLAY_MODES_FAILED", "errors.displayResolutionFailed"],
    ["Path Traversal detected", "errors.pathTraversalForbidden"],
    ["file_too_large", "errors.fileTooLarge"],
    ["upload exceeds 16 GiB safety limit", "errors.fileTooLarge"],
    ["Access is denied. (os error 5)", "errors.permissionDenied"],
    ["Operation not permitted", "errors.permissionDenied"],
    ["写入失败：权限不足", "errors.permissionDenied"],
    ["browser_wss_required", "webLocal.browserWssRequired"],
    ["HOST_KEY_CHANGED for host h1", "webLocal.hostKeyChanged"],
    ["remote RPC timed out after 15s", "errors.rpcTimedOut"],
    ["Pre-auth WS upgrade timeout", "errors.rpcTimedOut"],
    ["Disconnected", "errors.peerDisconnected"],
    ["remote connection closed", "errors.peerDisconnected"],
    ["RELAY_SESSION_EXPIRED", "errors.peerDisconnected"],
  ];
  for (const [text, expected] of cases) assert.equal(key(text), expected, text);
});

test("the first matching rule wins", () => {
  const cases = [
    // Cooldown comes before the PIN rules, and before the terminal's own rate limit,
    // which therefore reads as the cooldown.
    ["TERM_VERIFY_RATE_LIMITED: 3 failures", "errors.authCooldownNoSec"],
    ["INVALID_PIN_OR_TOKEN: rate_limited", "errors.authCooldownNoSec"],
    // A rejection with a timeout is a timeout.
    ["manual_rejected (timeout)", "errors.manualApprovalTimeout"],
    // Code-sensitive rules compare exactly: lower case is not the code.
    ["perm_terminal_disabled here", "text:perm_terminal_disabled here"],
    ["virtual_display_not_found: gone", "text:gone"],
    // "unauthorized" only as a word.
    ["unauthorizedly", "text:unauthorizedly"],
    // A peer-disconnected text only when it is the whole text.
    ["disconnected while reading", "text:disconnected while reading"],
    // The structured host-key form wins over the generic one.
    ["[HOST_KEY_CHANGED host=h old=aa new=bb]", "errors.hostKeyChanged"],
    // A terminal limit on a platform without terminals: the platform answer is first.
    ["PLATFORM_CAP_UNSUPPORTED SESSION_TERMINAL_LIMIT", "terminal.errPlatformUnsupported"],
  ];
  for (const [text, expected] of cases) assert.equal(key(text), expected, text);
});

test("cooldown seconds: after a marker first, else before a unit; 0 or none gives no seconds", () => {
  assert.deepEqual(mapNativeError("rate_limited: locked_s=42"), { key: "errors.authCooldown", params: { sec: 42 } });
  const cases = [
    ["retry_after_s=7", 7],
    ["LOCKED_S=300 total 9s", 300],
    ["try again in 15 seconds", 15],
    ["locked for 90s, retry after 30", 30],
    ["请 60 秒后重试", 60],
    ["请120秒后重试", 120],
    ["cooldown 45 sec", 45],
    ["cooldown 12秒", 12],
    ["locked_s=0", null],
    ["locked_s=12345 then 8s", 8],
    ["attempt 3 of 5", null],
    ["no numbers", null],
    ["15 sessions", null],
  ];
  for (const [text, expected] of cases) assert.equal(cooldownSeconds(text), expected, text);
  assert.deepEqual(mapNativeError("AUTH_COOLDOWN locked_s=0"), { key: "errors.authCooldownNoSec" });
});

test("a changed host key carries both fingerprints", () => {
  const text = "HOST_IDENTITY: [HOST_KEY_CHANGED host=a1b2 old=SHA256:Ab+/9 new=SHA256:Zz09] pinned key differs";
  assert.deepEqual(mapNativeError(text), {
    key: "errors.hostKeyChanged",
    params: { oldFp: "SHA256:Ab+/9", newFp: "SHA256:Zz09" },
  });
  assert.equal(errorText(text, "en-US"), "Host identity key changed (SHA256:Ab+/9 → SHA256:Zz09); connection blocked");
});

test("an ambiguous link's refusal names its devices; a failed cloud lookup says which failure", () => {
  const ambiguous =
    "LAUNCH_HOST_AMBIGUOUS: 2 devices of your TaVo account are named 'Office (old) PC' (pc-a, pc-c); put the " +
    "device id of the one you mean in the link's host";
  assert.deepEqual(mapNativeError(ambiguous), { key: "refusal.launchHostAmbiguousIds", params: { ids: "pc-a, pc-c" } });
  assert.equal(
    errorText(ambiguous, "en-US"),
    "Several devices of your account have the name in this link (pc-a, pc-c): put the device id of the one you mean in the link",
  );
  const cases = [
    ["CLOUD_SIGNED_OUT: the account cloud refused ... (expired); sign in again, then retry", "refusal.cloudSignedOut"],
    ["CLOUD_UNAVAILABLE: x; no device on the local network answered to it either", "refusal.cloudUnavailable"],
    ["CLOUD_UNREACHABLE: x", "refusal.cloudUnreachable"],
    ["CLOUD_BAD_REPLY: x", "refusal.cloudBadReply"],
    ["CLOUD_REFUSED: x", "refusal.cloudRefused"],
    ["PRIVATE_CLOUD_CLEAR_FAILED: standby_self_hosted.json could not be removed", "refusal.privateCloudClearFailed"],
    // The cloud's failure inside (a time-out, a refused connection) is not the refusal.
    ["DESKTOP_QR_UNREACHABLE: no phone can answer a sign-in code of this device: the cloud gave none (QR create timed out) and this device has no LAN address",
     "refusal.qrUnreachable"],
    ["DESKTOP_QR_UNREACHABLE: no phone can answer a sign-in code of this device: the cloud gave none (qr create failed: connect: Connection refused) and this device has no LAN address",
     "refusal.qrUnreachable"],
  ];
  for (const [text, expected] of cases) assert.equal(key(text), expected, text);
});

test("an unknown text is shown without its leading code; a bare code or nothing is generic", () => {
  const cases = [
    ["INVALID_ARGUMENT: hostId must not be empty", "text:hostId must not be empty"],
    ["SESSION_LOST", "errors.genericOperationFailed"],
    ["TIMEOUT", "errors.genericOperationFailed"],
    ["SESSION_LOST:   ", "errors.genericOperationFailed"],
    ["WRAPPED: INNER_CODE", "errors.genericOperationFailed"],
    ["   ", "errors.genericOperationFailed"],
    ["The host went away", "text:The host went away"],
    ["Error 42: disk full", "text:Error 42: disk full"],
  ];
  for (const [text, expected] of cases) assert.equal(key(text), expected, text);
  // Hosts' texts are data: markup stays text.
  assert.equal(errorText("X_Y: <img src=x onerror=alert(1)>", "en-US"), "<img src=x onerror=alert(1)>");
  assert.equal(errorText(new Error("SESSION_LOST"), "zh-CN"), "远程操作未能完成，请检查连接和权限");
});

test("every key the rules can give has both texts, with the same placeholders", () => {
  const source = readFileSync(new URL("../../src/native/errors.ts", import.meta.url), "utf8");
  const keys = new Set([...source.matchAll(/"((?:errors|tavo|terminal|stage|webLocal)\.\w+)"/g)].map((m) => m[1]));
  assert.ok(keys.size >= 39);
  for (const k of keys) {
    const texts = CATALOG[k];
    assert.ok(texts, k);
    const holes = (t) => [...t.matchAll(/\{\w+\}/g)].map((m) => m[0]).sort();
    assert.ok(texts["en-US"] && texts["zh-CN"], k);
    assert.deepEqual(holes(texts["zh-CN"]), holes(texts["en-US"]), k);
  }
  assert.equal(translate("zh-CN", "errors.authCooldown", { sec: 42 }), "认证尝试次数过多，安全冷却中，请在 42 秒后重试");
  assert.equal(translate("en-US", "no.such.key"), "no.such.key");
});
