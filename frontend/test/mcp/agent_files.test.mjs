// An agent's files and tunnels across processes: the official MCP SDK's client drives a
// controller `tavo-remote` through its gateway; the controller reaches the local host
// program with the desktop rules of a "linux" host and its agent switches on. Text is
// written and read back, files move both ways through the controller's one transfer
// folder (checked with sha256sum), a large file is read by its head only, and tunnels
// reach a Python HTTP server on the host's side with curl.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, openSync, closeSync, ftruncateSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { freePort, scratch, startProgram, waitFor } from "../browser/appHarness.mjs";
import { startTerminalHost } from "../browser/terminalHost.mjs";
import { agentFromStatus } from "./agentCalls.mjs";

const bin = process.env.TAVO_REMOTE_BIN;

let host;
let controller;
let agent;
let hostId;
let work;
let folder;
let httpServer;
let httpPort;

// Calls name the connected host unless they say otherwise.
const succeeds = (name, args) => agent.succeeds(name, args);
const refusedWith = (code, name, args) => agent.refusedWith(code, name, args);

const sha256 = (path) => execFileSync("sha256sum", [path]).toString().split(" ")[0];

/// The bytes the host process has written to files and sockets so far (the kernel's count).
function hostWrittenBytes() {
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (cmdline.includes("tavo-agent-host-test") && cmdline.includes(host.home)) {
      return Number(/wchar:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/io`, "utf8"))[1]);
    }
  }
  throw new Error("the host process is gone");
}

const canListen = (port) =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });

before(async () => {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  work = scratch("tavo-agent-files-");
  const home = join(work.dir, "home");
  mkdirSync(join(home, "Documents"), { recursive: true, mode: 0o700 });
  folder = join(home, "Documents", "MCP");
  host = await startTerminalHost(bin, { mcpScopes: "mcp,terminal_exec,file_read,file_write" });
  controller = await startProgram({ bin, page: false, name: "files-controller", env: { HOME: home } });
  const connected = await controller.invoke("connect_remote_host", { addr: host.address, securityPin: host.pin, remember: true });
  hostId = connected.host_id;
  const on = await controller.invoke("set_mcp_gateway_enabled", { enabled: true });
  await controller.invoke("set_mcp_allow_operate", { allow: true });
  agent = await agentFromStatus(on, "tavo-files-test", { defaults: { host_id: hostId } });
  await succeeds("tavo_connect", { mode: "background" });
});

after(async () => {
  httpServer?.kill("SIGTERM");
  await agent?.close();
  await controller?.stop();
  await host?.stop();
  work?.remove();
});

// The host's files: its agent sees the folder "Documents" of its home as "/".
const hostFile = (path) => join(host.home, "Documents", path);

test("text written is read back, and a large file is read by its head only", async () => {
  const path = "/notes/hello.txt";
  const written = await succeeds("tavo_fs_write_text", { path, content: "héllo agent\n" });
  assert.equal(written.bytes_written, 13);
  assert.equal(readFileSync(hostFile(path), "utf8"), "héllo agent\n");
  const read = await succeeds("tavo_fs_read_text", { path });
  assert.deepEqual(read, { content: "héllo agent\n", ok: true, path, total_bytes: 13, truncated: false });

  const at8191 = Buffer.alloc(10_000, 0x61);
  at8191[8191] = 0;
  const at8192 = Buffer.alloc(10_000, 0x61);
  at8192[8192] = 0;
  writeFileSync(hostFile("nul8191.txt"), at8191);
  writeFileSync(hostFile("nul8192.txt"), at8192);
  await refusedWith("BINARY_FILE_REJECTED", "tavo_fs_read_text", { path: "/nul8191.txt" });
  const passed = await succeeds("tavo_fs_read_text", { path: "/nul8192.txt", max_bytes: 9000 });
  assert.equal(passed.content.charCodeAt(8192), 0);

  // 64 MiB of which the answer needs 4 KiB and the binary probe 8 KiB. (At 1 GiB the host's
  // hash of the whole file, taken when a download starts, outlasts the session's liveness.)
  const big = hostFile("big.txt");
  const fd = openSync(big, "w");
  ftruncateSync(fd, 64 << 20);
  closeSync(fd);
  execFileSync("python3", ["-c", `import mmap,sys
f=open(sys.argv[1],"r+b"); m=mmap.mmap(f.fileno(),0); m[:16384]=b"a"*16384; m.close()`, big]);
  const before = hostWrittenBytes();
  const head = await succeeds("tavo_fs_read_text", { path: "/big.txt", max_bytes: 4096 });
  const sent = hostWrittenBytes() - before;
  assert.equal(head.total_bytes, 64 << 20);
  assert.equal(head.truncated, true);
  assert.equal(head.content, "a".repeat(4096));
  // 8 KiB asked for, in base64 with its framing; one 256 KiB chunk more would be far above.
  assert.ok(sent < 8192 + 262_144, `the host wrote ${sent} bytes`);
});

test("uploads and downloads go through the transfer folder and keep their bytes", async () => {
  // The first transfer makes the folder.
  const outside = await refusedWith("FILESYSTEM_SCOPE_DENIED", "tavo_fs_upload", { local_path: "/etc/hostname" });
  assert.match(outside.message, /outside the MCP transfer folder/);
  assert.equal(execFileSync("stat", ["-c", "%a", folder]).toString().trim(), "700");
  const local = join(folder, "payload.bin");
  writeFileSync(local, execFileSync("head", ["-c", "3000000", "/dev/urandom"], { maxBuffer: 8 << 20 }));
  const up = await succeeds("tavo_fs_upload", { local_path: "payload.bin", remote_path: "/in/" });
  assert.match(up.remote_path, /\/in\/payload\.bin$/);
  assert.equal(sha256(hostFile("in/payload.bin")), sha256(local));

  const down = await succeeds("tavo_fs_download", { remote_path: "/in/payload.bin", local_dir: "back" });
  assert.equal(down.local_path, join(folder, "back", "payload.bin"));
  assert.equal(sha256(down.local_path), sha256(local));
  const again = await succeeds("tavo_fs_download", { remote_path: "/in/payload.bin", local_dir: "back" });
  assert.equal(again.local_path, join(folder, "back", "payload (1).bin"));

  await refusedWith("PATH_TRAVERSAL_FORBIDDEN", "tavo_fs_download", { remote_path: "/x", local_path: "../x" });
});

test("tunnels reach a server on the host's side, stop at 16, and free their ports when closed", async () => {
  const port = await freePort();
  httpPort = port;
  const served = join(work.dir, "served");
  mkdirSync(served);
  writeFileSync(join(served, "hello.txt"), "through the tunnel\n");
  httpServer = spawn("python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1", "--directory", served], {
    stdio: "ignore",
  });
  await waitFor(async () => !(await canListen(port)), 10_000, "the HTTP server listening");

  const opened = await succeeds("tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: port, label: "web" });
  const { tunnel } = opened;
  assert.match(tunnel.tunnel_id, /^fwd-[0-9a-f]{10}$/);
  assert.equal(tunnel.label, "web");
  const body = execFileSync("curl", ["-sf", "--max-time", "20", `http://127.0.0.1:${tunnel.local_port}/hello.txt`]);
  assert.equal(body.toString(), "through the tunnel\n");

  const ports = [tunnel.local_port];
  for (let i = 1; i < 16; i += 1) {
    ports.push((await succeeds("tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: port })).tunnel.local_port);
  }
  await refusedWith("SESSION_LIMIT", "tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: port });
  const { tunnels } = await succeeds("tavo_tunnel_list");
  assert.equal(tunnels.length, 16);
  const closed = await succeeds("tavo_tunnel_close", { all: true });
  assert.equal(closed.closed_count, 16);
  // Each forward's listener lets its port go on its own strand, just after the answer.
  for (const p of ports) await waitFor(() => canListen(p), 5_000, `port ${p} freed`);
});

test("with its agent switches off the host itself refuses files, transfers and what tunnels carry", async () => {
  writeFileSync(join(folder, "late.txt"), "late\n");
  // The targets the agent holds still show the switches on, so only the host can refuse.
  await host.agentsOff();
  for (const [name, args] of [
    ["tavo_fs_list", { path: "/" }],
    ["tavo_fs_stat", { path: "/notes/hello.txt" }],
    ["tavo_fs_read_text", { path: "/notes/hello.txt" }],
    ["tavo_fs_write_text", { path: "/notes/late.txt", content: "no" }],
    ["tavo_fs_mkdir", { path: "/late" }],
    ["tavo_fs_delete", { path: "/notes/hello.txt" }],
    ["tavo_fs_upload", { local_path: "late.txt", remote_path: "/late.txt" }],
    ["tavo_fs_download", { remote_path: "/notes/hello.txt", local_dir: "late" }],
  ]) {
    const error = await refusedWith("MCP_SCOPE_DENIED", name, args);
    assert.match(error.message, /^MCP_SCOPE_DENIED: AI MCP control is disabled/, name);
  }
  assert.equal(readFileSync(hostFile("notes/hello.txt"), "utf8"), "héllo agent\n");
  assert.deepEqual(readdirSync(hostFile("")).filter((n) => n.startsWith("late")), []);

  // A forward is asked of the host as it is opened: refused now, nothing listens for it.
  await refusedWith("MCP_SCOPE_DENIED", "tavo_tunnel_open", { remote_host: "127.0.0.1", remote_port: httpPort });
  assert.deepEqual((await succeeds("tavo_tunnel_list")).tunnels, []);
});
