// The transfer screens' pure parts: paths, listings, job progress, waiting packages.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadTs } from "./loadTs.mjs";

const { joinPath, baseName, isPackageFileName, folderName, separatorOf } = await loadTs("src/screens/shared/paths.ts");
const { readListing, formatBytes } = await loadTs("src/screens/transfer/fileList.ts");
const { JobList, jobPercent, transferRunning } = await loadTs("src/screens/shared/progress.ts");
const { OpenedPackages } = await loadTs("src/screens/transfer/openedPackages.ts");
const { selectedTarget, installDestination } = await loadTs("src/screens/shared/targets.ts");

test("paths join and split with the separator the path uses", () => {
  for (const [dir, name, joined] of [
    ["/home/a/Documents", "x.bin", "/home/a/Documents/x.bin"],
    ["/home/a/Documents/", "x.bin", "/home/a/Documents/x.bin"],
    ["/", "etc", "/etc"],
    ["C:\\Users\\a", "x.bin", "C:\\Users\\a\\x.bin"],
    ["C:\\", "x.bin", "C:\\x.bin"],
    ["", "x.bin", "x.bin"],
    ["~/Documents", "a b.txt", "~/Documents/a b.txt"],
  ]) {
    assert.equal(joinPath(dir, name), joined, `${dir} + ${name}`);
    assert.equal(baseName(joined), name);
  }
  assert.equal(separatorOf("C:\\a/b"), "/");
  assert.equal(baseName("/a/b/"), "b");
  assert.equal(baseName("/"), "");
});

test("only .apk and .apks files are packages; folder names are one component", () => {
  for (const [name, ok] of [["app.apk", true], ["Game.APKS", true], [" x.apk ", true], ["app.apk.zip", false], ["apk", false], ["a.xapk", false]])
    assert.equal(isPackageFileName(name), ok, name);
  for (const [text, name] of [[" new ", "new"], ["", null], ["  ", null], [".", null], ["..", null], ["a/b", null], ["a\\b", null]])
    assert.equal(folderName(text), name, JSON.stringify(text));
});

test("a listing puts folders first, by name without case, and drops what it cannot use", () => {
  const listing = readListing({
    target_id: "local",
    current_path: "/base",
    parent_path: "/",
    entries: [
      { name: "b.txt", path: "/base/b.txt", is_dir: false, size_bytes: 10, modified_ms: 1 },
      { name: "Zeta", path: "/base/Zeta", is_dir: true, size_bytes: 0, modified_ms: 2 },
      { name: "A.txt", path: "/base/A.txt", is_dir: false, size_bytes: -5, modified_ms: 3 },
      { name: "alpha", path: "/base/alpha", is_dir: true, size_bytes: 0, modified_ms: 4 },
      { name: "", path: "/base/x" },
      { name: "no-path" },
      "junk",
    ],
  });
  assert.equal(listing.currentPath, "/base");
  assert.equal(listing.parentPath, "/");
  assert.deepEqual(listing.entries.map((e) => e.name), ["alpha", "Zeta", "A.txt", "b.txt"]);
  assert.equal(listing.entries[2].sizeBytes, 0);
  assert.deepEqual(readListing({ current_path: "/top" }), { currentPath: "/top", parentPath: null, entries: [] });
  assert.deepEqual(readListing(null).entries, []);
});

test("byte counts read as people read them", () => {
  for (const [n, text] of [[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KiB"], [1536, "1.5 KiB"], [16 * 1024 ** 3, "16.0 GiB"], [-1, "0 B"]])
    assert.equal(formatBytes(n), text);
});

test("a staged package counts its bytes, then installs as busy; ended jobs show whole", () => {
  const seen = [];
  const jobs = new JobList((list) => seen.push(list.map((j) => [j.kind, j.state, jobPercent(j)])));
  const id = jobs.start("stage", "app.apk", 2.5 * 1048576, true);
  jobs.advance(id, 1048576);
  jobs.advance(id, 1048576);
  jobs.advance(id, 524288);
  jobs.become(id, "install", false);
  jobs.end(id, true);
  jobs.advance(id, 5); // an ended job stays as it ended
  assert.deepEqual(
    seen.map((s) => s[0]),
    [["stage", "running", 0], ["stage", "running", 40], ["stage", "running", 80], ["stage", "running", 100], ["install", "running", null], ["install", "done", 100]],
  );
  assert.equal(jobPercent({ state: "running", doneBytes: 0, totalBytes: 0 }), 100);
  assert.equal(jobPercent({ state: "failed", doneBytes: null, totalBytes: 9 }), 100);
});

test("a job run ends failed with the error passed on, and only the latest ended jobs are kept", async () => {
  const jobs = new JobList(() => {}, 2);
  await assert.rejects(jobs.run("push", "a", 1, async () => Promise.reject("PERMISSION_DENIED")), (e) => e === "PERMISSION_DENIED");
  assert.equal(await jobs.run("pull", "b", 1, async () => "ok"), "ok");
  const running = jobs.start("pull", "long", 1, false);
  assert.equal(await jobs.run("pull", "c", 1, async () => 1), 1);
  assert.deepEqual(jobs.jobs.map((j) => [j.name, j.state]), [["b", "done"], ["long", "running"], ["c", "done"]]);
  jobs.end(running, true);
  assert.deepEqual(jobs.jobs.map((j) => j.name), ["long", "c"]);
});

test("a push, pull or staging of any screen is a transfer while it runs; an install is none", async () => {
  const [a, b] = [new JobList(() => {}), new JobList(() => {})];
  assert.equal(transferRunning(), false);
  const push = a.start("push", "a", 1, false);
  const stage = b.start("stage", "app.apk", 1, true);
  a.end(push, true);
  assert.equal(transferRunning(), true);
  b.become(stage, "install", false);
  assert.equal(transferRunning(), false);
  b.end(stage, true);
  let during = false;
  await assert.rejects(a.run("pull", "b", 1, async () => ((during = transferRunning()), Promise.reject("GONE"))));
  assert.deepEqual([during, transferRunning()], [true, false]);
});

test("packages handed over wait in order, each once", () => {
  const q = new OpenedPackages();
  assert.equal(q.current, null);
  assert.equal(q.add([" /a.apk ", "", 7, null, "/b.apks", "/a.apk"]), true);
  assert.equal(q.add(["/b.apks"]), false);
  assert.equal(q.waiting, 2);
  assert.equal(q.current, "/a.apk");
  q.next();
  assert.equal(q.current, "/b.apks");
  q.next();
  q.next();
  assert.equal(q.current, null);
});

const target = (id, status) => ({ id, name: id, status, width: 1, height: 1, capabilities: {} });
const host = (hostId, connected, targets) => ({ hostId, hostName: hostId, hostPlatform: "", addr: `${hostId}:1`, connected, transportKind: "", rttMs: 0, targets });

test("the selected target of a connected host, and where a handed-over package goes", () => {
  const hosts = [host("gone", false, [target("t", "online")]), host("h1", true, [target("off", "stopped"), target("on", "running")]), host("h2", true, [target("x", "online")])];
  const pick = (c) => c && [c.host.hostId, c.target.id];
  assert.deepEqual(pick(selectedTarget(hosts, { hostId: "h1", targetId: null })), ["h1", "on"]);
  assert.deepEqual(pick(selectedTarget(hosts, { hostId: "h1", targetId: "off" })), ["h1", "off"]);
  assert.equal(selectedTarget(hosts, { hostId: "gone", targetId: "t" }), null);
  assert.equal(selectedTarget(hosts, { hostId: null, targetId: null }), null);
  assert.deepEqual(pick(installDestination(hosts, { hostId: "h2", targetId: null })), ["h2", "x"]);
  assert.deepEqual(pick(installDestination(hosts, { hostId: "gone", targetId: null })), ["h1", "on"]);
  assert.equal(installDestination([hosts[0], host("empty", true, [])], { hostId: null, targetId: null }), null);
});
