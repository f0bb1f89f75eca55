// The settings flows for this device as a host, against a scripted native side.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";
import { refuse, scriptedCommands } from "./scriptedCommands.mjs";

const actions = await loadTs("src/screens/settings/hostActions.ts");
const model = await loadTs("src/screens/shared/hostModel.ts");
const prefs = await loadTs("src/screens/settings/preferences.ts");
const { errorText } = await loadTs("src/native/errors.ts");
const { translate } = await loadTs("src/i18n/catalog.ts");

const STATUS = { supported: true, host_id: "d1", listening: false, shield_paused: true, screen_capture_granted: false };

test("turning hosting on asks for the screen first when it is not captured, and stops there when refused", async () => {
  const cases = [
    [{ ...STATUS, screen_capture_granted: false }, {}, ["request_mobile_screen_capture", "resume_agent_hosting"], true],
    [{ ...STATUS, screen_capture_granted: true }, {}, ["resume_agent_hosting"], true],
    [STATUS, { request_mobile_screen_capture: refuse("SCREEN_CAPTURE_REFUSED: the user said no") }, ["request_mobile_screen_capture"], false],
  ];
  for (const [status, answers, expected, ok] of cases) {
    const native = scriptedCommands({ resume_agent_hosting: { listening: true }, ...answers });
    const outcome = await actions.setHosting(native.commands, model.readHostStatus(status), true);
    assert.deepEqual(native.names(), expected);
    assert.equal(outcome.ok, ok);
  }
  const native = scriptedCommands();
  await actions.setHosting(native.commands, model.readHostStatus({ ...STATUS, listening: true }), false);
  assert.deepEqual(native.calls, [["stop_all_agent_sessions", {}]]);
});

test("what hosting is doing: the stored state that says hosting without a shared screen waits for it", () => {
  const base = { ...STATUS, remember_hosting_state: true, hosting_remembered: true };
  const controller = (name) => ({ session_id: name, client_name: name });
  const cases = [
    // status, phase, headline (en-US)
    [base, "waits-for-screen", "Hosting waits for screen sharing"],
    // Without the remembered state, or with the screen already shared, it is just stopped.
    [{ ...base, hosting_remembered: false }, "stopped", "Hosting is stopped"],
    [{ ...base, remember_hosting_state: false }, "stopped", "Hosting is stopped"],
    [{ ...base, screen_capture_granted: true }, "stopped", "Hosting is stopped"],
    [{ ...base, shield_paused: false, listening: false, trp_port: 0 }, "no-port", "Hosting is on, but no port could be opened"],
    [{ ...base, shield_paused: false, listening: true, trp_port: 17582 }, "waiting", "Waiting for a controller"],
    [
      { ...base, shield_paused: false, listening: true, active_controllers: [controller("Desk"), controller("  ")] },
      "controlled",
      "Controlled by Desk, TaVo Controller",
    ],
  ];
  for (const [raw, phase, text] of cases) {
    const status = model.readHostStatus(raw);
    assert.equal(model.hostingPhase(status), phase, JSON.stringify(raw));
    const { key, params } = model.hostingHeadline(status);
    assert.equal(translate("en-US", key, params), text);
    assert.notEqual(translate("zh-CN", key, params), key);
  }
  // Nothing says "on" while it is off: the switch reads hosting only from a listening host.
  assert.equal(model.isHosting(model.readHostStatus(base)), false);
});

test("a revocation its file did not take is read for the host card and said as text", () => {
  const unsaved = [
    { controller_id: "ctl-1", controller_name: "<b>Laptop</b>", file: "/d/trusted_controllers.json", cause: "no space left on the disk of /d" },
    { controller_id: "ctl-2", controller_name: "  ", file: "/d/trusted_controllers.json", cause: "no space left on the disk of /d" },
    { controller_id: "", controller_name: "nameless id" },
    "not a record",
  ];
  const status = model.readHostStatus({ ...STATUS, unsaved_revocations: unsaved });
  assert.deepEqual(
    status.unsavedRevocations.map((r) => [r.controllerId, r.controllerName]),
    [["ctl-1", "<b>Laptop</b>"], ["ctl-2", "TaVo Controller"]],
  );
  const [first] = status.unsavedRevocations;
  assert.equal(
    translate("en-US", "settings.revocationUnsaved", { name: first.controllerName, file: first.file, cause: first.cause }),
    "<b>Laptop</b> is revoked, but /d/trusted_controllers.json was not saved (no space left on the disk of /d): a restart would trust this controller again. The revocation is saved as soon as the disk has room.",
  );
  assert.deepEqual(model.readHostStatus(STATUS).unsavedRevocations, []);
});

test("a PIN: blank is refused here, the native rules come back as messages in both languages", async () => {
  const blank = scriptedCommands();
  assert.deepEqual(await actions.savePin(blank.commands, "   "), { ok: false, key: "settings.pinEmpty" });
  assert.deepEqual(blank.calls, []);

  const rules = [
    ["安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）", "settings.pinTooShort"],
    ["安全密码长度不能超过 64 位", "settings.pinTooLong"],
    ["安全密码不能包含空白字符", "settings.pinWhitespace"],
    ["安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种", "settings.pinTooSimple"],
    ["该安全密码属于常见弱口令，请更换为更高强度的密码", "settings.pinCommon"],
  ];
  for (const [text, key] of rules) {
    const native = scriptedCommands({ set_agent_security_pin: refuse(text) });
    assert.deepEqual(await actions.savePin(native.commands, "short"), { ok: false, key }, text);
  }
  // Any other refusal goes through the error mapping.
  const other = scriptedCommands({ set_agent_security_pin: refuse("STATE_NOT_READY: command set_agent_security_pin") });
  const outcome = await actions.savePin(other.commands, "long-enough-1");
  assert.equal(outcome.key, undefined);
  assert.equal(errorText(outcome.error, "en-US"), "The program is still starting; try again in a moment");

  const ok = scriptedCommands({ set_agent_security_pin: { has_static_pin: true } });
  assert.deepEqual(await actions.savePin(ok.commands, "new-pin-2024"), { ok: true, value: { has_static_pin: true } });
  assert.deepEqual(ok.calls, [["set_agent_security_pin", { pin: "new-pin-2024" }]]);
  await actions.removePin(ok.commands);
  assert.deepEqual(ok.calls[1], ["set_agent_security_pin", { pin: null }]);
});

test("one switch changes one option: the others are left out", async () => {
  const native = scriptedCommands();
  await actions.setSecurityOption(native.commands, "manualApprovalEnabled", true);
  await actions.setSecurityOption(native.commands, "dynamicTokenEnabled", false);
  await actions.setHostPreference(native.commands, "closeToTray", true);
  await actions.revokeController(native.commands, "ctl-1");
  await actions.requestPermission(native.commands, "input_control");
  assert.deepEqual(native.calls, [
    ["set_agent_security_options", { manualApprovalEnabled: true }],
    ["set_agent_security_options", { dynamicTokenEnabled: false }],
    ["set_agent_host_preferences", { closeToTray: true }],
    ["revoke_trusted_controller", { idOrPubkey: "ctl-1" }],
    ["request_desktop_permission", { kind: "input_control" }],
  ]);
});

test("trusted controllers and their scopes; answers of the wrong shape read as nothing", () => {
  const list = model.readTrustedControllers([
    { controller_id: "c1", display_name: "<i>Laptop</i>", platform: "linux", pubkey_fingerprint: "AB12-CD34-EF56",
      allowed_scopes: ["desktop_view", "terminal_exec", "custom", 7], expires_at_ms: 10 },
    { controller_id: "", pubkey_hex: "ab".repeat(32), allowed_scopes: ["*"] },
    { display_name: "no id" },
    "junk",
  ]);
  assert.deepEqual(list.map((c) => [c.id, c.name, c.scopes]), [
    ["c1", "<i>Laptop</i>", ["desktop_view", "terminal_exec", "custom"]],
    ["ab".repeat(32), "", ["*"]],
  ]);
  assert.deepEqual(model.scopeKeys(list[0].scopes), ["settings.scopeDesktopView", "settings.scopeTerminalExec", "custom"]);
  assert.deepEqual(model.scopeKeys(["desktop_view", "*"]), ["settings.scopeAll"]);
  assert.deepEqual(model.readTrustedControllers({ not: "a list" }), []);
  assert.equal(model.readHostStatus("nope"), null);
  assert.equal(model.readPermissions(null), null);
});

test("hosting counts as on only while listening and not paused", () => {
  const cases = [
    [{ listening: true, shield_paused: false }, true],
    [{ listening: true, shield_paused: true }, false],
    [{ listening: false, shield_paused: false }, false],
  ];
  for (const [status, on] of cases) assert.equal(model.isHosting(model.readHostStatus(status)), on);
  assert.equal(model.isHosting(null), false);
});

function preferenceTarget(isMainWindow, answers = {}) {
  const native = scriptedCommands(answers);
  const stored = {};
  const applied = [];
  return {
    native,
    stored,
    applied,
    target: { commands: native.commands, storage: { setItem: (k, v) => (stored[k] = v) }, apply: (c) => applied.push(c), isMainWindow },
  };
}

test("a theme is stored, shown, told to the native side from the main window, and sets the system bars", async () => {
  const main = preferenceTarget(true);
  await prefs.changeTheme("light", main.target);
  assert.deepEqual(main.stored, { "tavo-remote-theme": "light" });
  assert.deepEqual(main.applied, [{ theme: "light" }]);
  assert.deepEqual(main.native.calls.sort(), [
    ["set_mobile_system_bar_theme", { light: true }],
    ["sync_ui_preferences", { language: null, theme: "light" }],
  ]);

  const other = preferenceTarget(false, { set_mobile_system_bar_theme: refuse("NOT_BUILT: set_mobile_system_bar_theme") });
  await prefs.changeTheme("dark", other.target);
  assert.deepEqual(other.native.calls, [["set_mobile_system_bar_theme", { light: false }]]);
  assert.deepEqual(other.applied, [{ theme: "dark" }]);

  const language = preferenceTarget(true);
  await prefs.changeLanguage("zh-CN", language.target);
  assert.deepEqual(language.stored, { tavo_remote_ui_language: "zh-CN" });
  assert.deepEqual(language.native.calls, [["sync_ui_preferences", { language: "zh-CN", theme: null }]]);
});
