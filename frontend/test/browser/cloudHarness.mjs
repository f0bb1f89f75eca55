// The test cloud (`tavo-test-cloud`) for page tests: the program started over a folder, and
// the trust configuration a `tavo-remote` is given to trust it alone.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

/// The test cloud as its own program; resolves with its first line (addresses, CA, key).
export async function startCloud(bin, dir, args = []) {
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

/// Writes "cloud.json" into `dir`: every official address is the cloud's, with its key and
/// CA. Returns the file's path (for `--cloud-config`).
export function writeCloudConfig(dir, info) {
  const { base_url: base, authority_pubkey_hex: key, ca_file: ca } = info;
  const config = join(dir, "cloud.json");
  writeFileSync(
    config,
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
  return config;
}

/// A POST to the cloud's plain listener (its test routes): the status and the body's text.
export async function cloudPost(info, path, body) {
  const response = await fetch(`${info.plain_base_url}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.text() };
}
