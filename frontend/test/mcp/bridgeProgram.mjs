// `tavo-remote --mcp` as an MCP client starts it, for the tests that speak MCP to the
// standard-input bridge: the SDK's own standard-input transport spawns this file's wrapper
// (run as a program), which hands the bridge a credential on descriptor 3 through a real
// pipe (a FIFO: Node's own "pipe" is a socket pair) and keeps a copy of everything the
// bridge writes to its standard output.
//
//   const bridge = await connectBridge({ dataDir, credential: { host_id, pin } });
//   ... await bridge.client.listTools(); bridge.stdoutLines(); bridge.stderr
//   await bridge.close();
import { spawn, execFileSync } from "node:child_process";
import { appendFileSync, closeSync, constants, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const self = fileURLToPath(import.meta.url);

/// Writes the local MCP policy of `dataDir`.
export function writePolicy(dataDir, { gateway = true, operate = false, paused = false } = {}) {
  writeFileSync(
    join(dataDir, "mcp_policy.json"),
    JSON.stringify({ gateway_enabled: gateway, allow_agent_operate: operate, global_paused: paused }),
    { mode: 0o600 },
  );
}

/// The SDK's client connected to a bridge over `dataDir`. `credential` (an object, or raw
/// text) goes on descriptor 3; `holdCredential` keeps its writer open until the bridge ends.
export async function connectBridge({ bin = process.env.TAVO_REMOTE_BIN, dataDir, credential, holdCredential = false }) {
  if (!bin) throw new Error("TAVO_REMOTE_BIN names no program");
  const work = mkdtempSync(join(tmpdir(), "tavo-bridge-"));
  const copy = join(work, "stdout");
  writeFileSync(copy, "");
  const env = { TAVO_REMOTE_DATA_DIR: dataDir, TAVO_TEST_BRIDGE_BIN: bin, TAVO_TEST_BRIDGE_COPY: copy };
  if (credential !== undefined) {
    env.TAVO_TEST_BRIDGE_CRED = typeof credential === "string" ? credential : JSON.stringify(credential);
    env.TAVO_TEST_BRIDGE_FIFO = join(work, "cred");
    if (holdCredential) env.TAVO_TEST_BRIDGE_HOLD = "1";
  }
  const transport = new StdioClientTransport({ command: process.execPath, args: [self], env, stderr: "pipe" });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "tavo-bridge-test", version: "1.0.0" });
  const bridge = {
    client,
    transport,
    get stderr() {
      return stderr;
    },
    /// Every line the bridge wrote to its standard output so far.
    stdoutLines: () => readFileSync(copy, "utf8").split("\n").filter((l) => l !== ""),
    close: async () => {
      await client.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
  try {
    await client.connect(transport);
  } catch (error) {
    error.bridgeStderr = stderr;
    await bridge.close();
    throw error;
  }
  return bridge;
}

/// A bridge whose lines go to the gateway of its data directory, as `reached(bridge)` tells.
/// The bridge gives the gateway's health check 160 ms, which a loaded machine can miss (the
/// bridge then answers with an engine of its own), so a bridge that missed it is closed and
/// started again, five times at most; the last one is answered whatever it found.
export async function connectThroughGateway(options, reached) {
  for (let attempt = 1; ; attempt++) {
    let bridge;
    try {
      bridge = await connectBridge(options);
    } catch (error) {
      if (attempt >= 5) throw error;
      continue;
    }
    if (attempt >= 5 || (await reached(bridge))) return bridge;
    await bridge.close();
  }
}

// The wrapper itself: the bridge with the credential pipe on descriptor 3.
function runWrapper() {
  const env = { ...process.env };
  const bin = env.TAVO_TEST_BRIDGE_BIN;
  const copy = env.TAVO_TEST_BRIDGE_COPY;
  const credential = env.TAVO_TEST_BRIDGE_CRED;
  const fifo = env.TAVO_TEST_BRIDGE_FIFO;
  const hold = env.TAVO_TEST_BRIDGE_HOLD === "1";
  for (const key of Object.keys(env)) if (key.startsWith("TAVO_TEST_BRIDGE_")) delete env[key];
  const stdio = ["inherit", "pipe", "inherit"];
  let writer = null;
  if (credential !== undefined) {
    execFileSync("mkfifo", ["-m", "600", fifo]);
    // The reader first, without blocking; then the writer, which finds it.
    stdio.push(openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK));
    writer = openSync(fifo, constants.O_WRONLY);
    writeSync(writer, credential);
    if (!hold) {
      closeSync(writer);
      writer = null;
    }
    env.TAVO_MCP_CRED_FD = "3";
  }
  const child = spawn(bin, ["--mcp"], { env, stdio });
  if (credential !== undefined) closeSync(stdio[3]);
  child.stdout.on("data", (chunk) => {
    appendFileSync(copy, chunk);
    process.stdout.write(chunk);
  });
  // The client ends the bridge by closing its input; a signal to the wrapper is passed on.
  for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => child.kill(signal));
  child.on("exit", (code, signal) => {
    if (writer !== null) closeSync(writer);
    process.exitCode = code ?? (signal ? 128 : 1);
  });
}

if (process.argv[1] === self) runWrapper();
