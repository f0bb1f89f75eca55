// The test cloud as its own program (`tavo-test-cloud`) for page tests and benchmarks.
import { spawn } from "node:child_process";

/// Starts the program with `args`; resolves with its first line (addresses, CA file, key)
/// and a stop function.
export async function startTestCloud(bin, args) {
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
