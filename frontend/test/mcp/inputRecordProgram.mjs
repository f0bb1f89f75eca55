// Our host over the fake backend that writes down every input packet it decodes
// (tests/support/input_record_program), as a process of its own, for the whole-road tests
// of an agent's input.
//
//   const rec = await startInputRecorder({ kind: "android_device", deny: ["gui_input"] });
//   (resizeOnPress: the first press makes its screen list 1280 x 720, as a display that
//   changes size under a drag)
//   ... rec.address, rec.pin, rec.hostId; rec.pause(true); rec.events() ...
//   await rec.stop();
//
// events(): the record's lines as { us, what: "input" | "combo", value, status }, with
// `value` the packet's hex or the combination's name and `status` "applied" / "paused"
// (input) or "pressed" / "refused" (combinations).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export async function startInputRecorder({
  bin = process.env.TAVO_INPUT_RECORD_BIN,
  pin = "2468-record-pin",
  hostId = "input-recorder",
  kind = "windows_desktop",
  deny = [],
  refuseCombos = false,
  resizeOnPress = false,
} = {}) {
  if (!bin) throw new Error("TAVO_INPUT_RECORD_BIN names no program");
  const dir = mkdtempSync(join(tmpdir(), "tavo-input-record-"));
  const record = join(dir, "record.txt");
  const flag = join(dir, "paused");
  const args = ["--record", record, "--paused-flag", flag, "--pin", pin, "--host-id", hostId, "--kind", kind];
  for (const permission of deny) args.push("--deny", permission);
  if (refuseCombos) args.push("--refuse-combos");
  if (resizeOnPress) args.push("--resize-on-press");
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "inherit"] });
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
      reject(new Error(`the recorder ended (${code}): ${out}`));
    });
  });
  const events = () => {
    if (!existsSync(record)) return [];
    return readFileSync(record, "utf8")
      .split("\n")
      .filter((line) => line.length > 0)
      .map((line) => {
        const [us, what, value, status] = line.split(" ");
        return { us: Number(us), what, value, status };
      });
  };
  const pause = (paused) => {
    if (paused) writeFileSync(flag, "");
    else rmSync(flag, { force: true });
  };
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { address: `127.0.0.1:${port}`, port, pin, hostId, dir, events, pause, stop };
}
