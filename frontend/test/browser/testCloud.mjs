// The test cloud (`tavo-test-cloud`) as its own program for the page's tests, and the trust
// configuration that points a `tavo-remote` at it.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

/// Starts the test cloud in `dir` with `args` (accounts: "--account", "email:password:name");
/// resolves with its first line (addresses, CA, key, control port). `stop()` ends it.
export async function startTestCloud(bin, dir, args = []) {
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
  return { child, info, stop: () => child.kill("SIGTERM") };
}

/// Writes the trust configuration (`--cloud-config FILE`) naming the cloud of `info` as the
/// official one, with its CA; owner-only, as the program requires.
export function writeCloudConfig(file, info) {
  const { base_url: base, authority_pubkey_hex: key, ca_file: ca } = info;
  writeFileSync(
    file,
    JSON.stringify({
      official_api_url: base,
      official_cloud_url: base,
      official_rc_centre_url: base,
      control_centre_origin: base,
      authority_pubkey_hex: key,
      extra_ca_file: ca,
    }),
    { mode: 0o600 },
  );
  return file;
}
