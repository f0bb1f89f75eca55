// The loopback MCP gateway over a scripted backend (tests/support/mcp_gateway_program), as a
// process of its own in a fresh data directory, for the tests that speak MCP to it.
//
//   const gw = await startGateway({ gateway: "on" });
//   ... gw.url, gw.token ...
//   await gw.stop();
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export async function startGateway({ gateway = "on", bin = process.env.TAVO_MCP_GATEWAY_BIN } = {}) {
  if (!bin) throw new Error("TAVO_MCP_GATEWAY_BIN names no program");
  const dir = mkdtempSync(join(tmpdir(), "tavo-mcp-peer-"));
  const child = spawn(bin, ["--data-dir", dir, "--gateway", gateway], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no port within 20 s: ${out}`)), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /^port (\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the gateway ended (${code}): ${out}`));
    });
  });
  const token = readFileSync(join(dir, ".mcp_token"), "utf8").trim();
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { url: new URL(`http://127.0.0.1:${port}/mcp`), port, token, dir, stop };
}
