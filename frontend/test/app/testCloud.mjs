// The test cloud (`tavo-test-cloud`) as a program of its own for the page's tests, and the
// trust configuration that points a `tavo-remote` at it.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

/// Starts the cloud with `args` (accounts, address, relays); resolves with its first line
/// (addresses, ports, CA file, authority key) as `info`. `stop()` ends it and waits.
export async function startTestCloud(bin, dir, args) {
  const child = spawn(bin, ["--dir", dir, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  const info = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("the test cloud printed no address line")), 30_000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const at = text.indexOf("\n");
      if (at < 0) return;
      clearTimeout(timer);
      resolve(JSON.parse(text.slice(0, at)));
    });
    child.once("exit", (code) => reject(new Error(`the test cloud ended with ${code}`)));
  });
  return {
    child,
    info,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

/// Writes the trust configuration (`--cloud-config`) naming the cloud of `info` as the
/// official one, with its authority key and its CA.
export function writeCloudConfig(path, info) {
  const base = info.base_url;
  writeFileSync(
    path,
    JSON.stringify({
      official_api_url: base,
      official_cloud_url: base,
      official_rc_centre_url: base,
      control_centre_origin: base,
      authority_pubkey_hex: info.authority_pubkey_hex,
      extra_ca_file: info.ca_file,
    }),
    { mode: 0o600 },
  );
}
