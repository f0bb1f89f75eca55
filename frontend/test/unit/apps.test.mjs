// The apps screen's pure parts: which targets list apps, the quick-launch list, installs.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { appsMode, quickLaunchApps, QUICK_LAUNCH_COUNT } = await loadTs("src/screens/apps/appList.ts");
const { installMessage, installPicked, installFromPath } = await loadTs("src/screens/shared/packageInstall.ts");
const { stagedFile } = await loadTs("src/native/staging.ts");

const target = (status, capabilities) => ({ id: "t", name: "t", status, width: 1, height: 1, capabilities });
const host = (connected) => ({ hostId: "h", hostName: "h", hostPlatform: "ios", addr: "", connected, targets: [] });
const vm = (lifecycle) => ({ node_kind: "tavo_vm_instance", android: { supports_vm_lifecycle: lifecycle } });

test("apps are listed for an online Android device or virtual phone; an offline phone that can start is started", () => {
  for (const [connected, status, caps, mode] of [
    [true, "online", { node_kind: "android_device" }, "list"],
    [true, "running", vm(false), "list"],
    [false, "online", { node_kind: "android_device" }, "offline"],
    [true, "stopped", { node_kind: "android_device", android: { supports_vm_lifecycle: true } }, "offline"],
    [true, "stopped", vm(true), "start"],
    [true, "offline", vm(false), "offline"],
    [true, "offline", { node_kind: "tavo_vm_instance", android: null }, "offline"],
    [false, "stopped", vm(true), "offline"],
    [true, "online", { node_kind: "linux_server" }, "unsupported"],
    [true, "online", {}, "unsupported"],
  ])
    assert.equal(appsMode(host(connected), target(status, caps)), mode, JSON.stringify([connected, status, caps]));
});

test("the quick-launch area takes the first 16 apps that name a package", () => {
  const answer = [{ label: "no package" }, "junk"];
  for (let i = 0; i < 20; i++) answer.push({ package_name: `p${i}`, label: i % 2 ? `App ${i}` : "", version_name: "1" });
  answer[3].icon_data_url = "data:image/png;base64,AAAA";
  answer[4].icon_data_url = "javascript:alert(1)";
  const apps = quickLaunchApps(answer);
  assert.equal(apps.length, QUICK_LAUNCH_COUNT);
  assert.deepEqual(apps.slice(0, 3).map((a) => [a.packageName, a.label, a.iconDataUrl]), [
    ["p0", "p0", null],
    ["p1", "App 1", "data:image/png;base64,AAAA"],
    ["p2", "p2", null],
  ]);
  assert.equal(apps[15].packageName, "p15");
  assert.deepEqual(quickLaunchApps(null), []);
});

test("the install answer picks its message", () => {
  assert.deepEqual(installMessage({ package_name: "com.a", detail: "ok", instant_dedup_hit: true }), {
    key: "drawer.installDedupHit",
    params: { pkg: "com.a", detail: "ok" },
  });
  assert.deepEqual(installMessage({ package_name: null, detail: "Success", instant_dedup_hit: false }), {
    key: "drawer.installSuccess",
    params: { pkg: "", detail: "Success" },
  });
  assert.equal(installMessage({ instant_dedup_hit: "yes" }).key, "drawer.installSuccess");
});

test("a picked package is staged chunk by chunk, then the staged path installs with autoLaunch", async () => {
  const calls = [];
  const progress = [];
  const cmds = {
    stageChunk: async (args) => (calls.push(["stage", args.chunk.length, args.reset]), `/data/uploads/${args.uploadId}/app.apk`),
    install: async (args) => (calls.push(["install", args]), { package_name: "com.x", detail: "done", instant_dedup_hit: false }),
  };
  const bytes = new Uint8Array(1048576 + 10);
  const message = await installPicked({ hostId: "h", targetId: "t" }, stagedFile(bytes), "app.apk", cmds, {
    staged: (n) => progress.push(n),
    installing: () => progress.push("installing"),
  });
  assert.deepEqual(progress, [1048576, 10, "installing"]);
  assert.deepEqual(calls.slice(0, 2), [["stage", 1048576, true], ["stage", 10, false]]);
  assert.equal(calls[2][0], "install");
  assert.match(calls[2][1].packagePath, /^\/data\/uploads\/\d+-[0-9a-z]{8}\/app\.apk$/);
  assert.deepEqual({ ...calls[2][1], packagePath: "" }, { hostId: "h", targetId: "t", packagePath: "", autoLaunch: true });
  assert.equal(message.key, "drawer.installSuccess");
});

test("a failed stage installs nothing, and an install refusal reaches the caller as its text", async () => {
  let installs = 0;
  const refusing = { stageChunk: async () => Promise.reject("os error 28"), install: async () => installs++ };
  await assert.rejects(installPicked({ hostId: "h", targetId: "t" }, stagedFile(new Uint8Array(3)), "a.apk", refusing, { staged() {}, installing() {} }), (e) => e === "os error 28");
  assert.equal(installs, 0);
  const cmds = { stageChunk: async () => "", install: async () => Promise.reject("CAPABILITY_UNSUPPORTED: no") };
  await assert.rejects(installFromPath({ hostId: "h", targetId: "t" }, "/p/a.apk", cmds), (e) => e === "CAPABILITY_UNSUPPORTED: no");
});
