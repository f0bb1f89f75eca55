// The test cloud (`tavo-test-cloud`) as a program of its own for the page's tests, and the
// trust configuration that names it for the program under test.
//
//   const cloud = await startTestCloud(process.env.TAVO_TEST_CLOUD_BIN, dir, ["a@x.test:pw:Name"]);
//   writeCloudConfig(join(dir, "cloud.json"), cloud.info);   // then --cloud-config that file
//   ... cloud.stop();
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

/// Starts the cloud with its accounts ("EMAIL:PASSWORD:NAME"); resolves once it printed its
/// first line (addresses, ports, CA file, authority key) as `info`.
export async function startTestCloud(bin, dir, accounts = []) {
  const args = ["--dir", dir, ...accounts.flatMap((a) => ["--account", a])];
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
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

/// The trust configuration naming the cloud as the official one, with its key and CA.
export function writeCloudConfig(path, info) {
  const { base_url: base, authority_pubkey_hex: key, ca_file: ca } = info;
  writeFileSync(
    path,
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
}
