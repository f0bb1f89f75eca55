// Whole-program runs for the page's tests: real `tavo-remote` processes (a controller whose
// page Chromium opens, and hosts under their own Xvfb screens), each in its own data
// directory, driven through their web shells exactly as a page drives them.
//
//   const host = await startHost({ bin, pin: "246810" });
//   const controller = await startProgram({ bin });
//   const browser = await openPage(controller.url, chromiumPath);
//   ... await controller.invoke("list_connected_hosts");
//   await browser.close(); await controller.stop(); await host.stop();
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const READY = /^tavo-remote: ready frame_ws=127\.0\.0\.1:(\d+) host=(\d+|off) mcp=(\d+|off)$/;
const OPEN = /^Open (http:\/\/\S+)$/;

/// A folder for one test run: data directories, logs, the stand-in link opener.
export function scratch(prefix = "tavo-page-", openerLog = null) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  // The program opens its page with xdg-open when a display is set; tests open it themselves.
  // With `openerLog` every address the program opens is appended to that file.
  const bin = join(dir, "bin");
  mkdirSync(bin, { mode: 0o700 });
  const opener = join(bin, "xdg-open");
  writeFileSync(opener, openerLog ? `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\nexit 0\n` : "#!/bin/sh\nexit 0\n");
  chmodSync(opener, 0o755);
  return { dir, bin, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/// Waits for a line of the process's standard output that the matcher accepts.
function waitForLine(child, lines, matcher, ms, what) {
  return new Promise((resolve, reject) => {
    const seen = lines.find((l) => matcher(l));
    if (seen) return resolve(seen);
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`${what}: no such line within ${ms} ms; output so far:\n${lines.join("\n")}`));
    }, ms);
    const onLine = (line) => {
      if (matcher(line)) {
        cleanup();
        resolve(line);
      }
    };
    const onExit = (code) => {
      cleanup();
      reject(new Error(`${what}: the program ended (${code}); output:\n${lines.join("\n")}`));
    };
    const cleanup = () => {
      clearTimeout(timer);
      child.lineListeners.delete(onLine);
      child.off("exit", onExit);
    };
    child.lineListeners.add(onLine);
    child.once("exit", onExit);
  });
}

/// A request made by curl run behind `prefix` (a program started inside a network namespace
/// has its shell on that namespace's loopback): the same answer shape as fetch's, as far as
/// its callers read it. `body` is sent when given.
export function fetchThrough(prefix, url, { method = "GET", headers = {}, body, ms = 15_000 } = {}) {
  return new Promise((resolve, reject) => {
    const args = [...prefix.slice(1), "curl", "-sS", "--max-time", String(Math.ceil(ms / 1000)), "-X", method, "-H", "Expect:"];
    for (const [name, value] of Object.entries(headers)) args.push("-H", `${name}: ${value}`);
    if (body !== undefined) args.push("--data-binary", "@-");
    args.push("-w", "\n%{http_code}", url);
    const child = spawn(prefix[0], args, { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.stderr.on("data", (chunk) => (err += chunk));
    child.once("error", reject);
    child.once("close", (code) => {
      if (code !== 0) return reject(new Error(`curl ${url} ended with ${code}: ${err.trim()}`));
      const at = out.lastIndexOf("\n");
      const status = Number(out.slice(at + 1));
      const text = out.slice(0, at);
      resolve({ ok: status >= 200 && status < 300, status, text: async () => text, json: async () => JSON.parse(text) });
    });
    child.stdin.end(body);
  });
}

/// The web shell of a running program, as a page reaches it: the launch code exchanged for
/// the session token, then commands by name. With `prefix` the requests go through curl
/// run behind it (see `startProgram`).
export async function shellClient(launchUrl, { prefix = [] } = {}) {
  const url = new URL(launchUrl);
  const origin = url.origin;
  const code = /(?:^#|&)code=([^&]*)/.exec(url.hash)?.[1];
  if (!code) throw new Error(`no launch code in ${launchUrl}`);
  const post = (path, headers, body, ms) =>
    prefix.length > 0
      ? fetchThrough(prefix, `${origin}${path}`, { method: "POST", headers, body, ms })
      : fetch(`${origin}${path}`, { method: "POST", headers, body, signal: AbortSignal.timeout(ms) });
  const session = await post(
    "/__tavo/session",
    { "Content-Type": "application/json", Origin: origin },
    JSON.stringify({ code: decodeURIComponent(code) }),
    60_000,
  );
  if (!session.ok) throw new Error(`session refused: ${session.status} ${await session.text()}`);
  const { token } = await session.json();
  return {
    origin,
    /// The command's JSON answer; a refusal throws the native error text.
    async invoke(command, args = {}) {
      const reply = await post(
        `/__tavo/invoke/${encodeURIComponent(command)}`,
        { "Content-Type": "application/json", Origin: origin, "X-Tavo-Token": token },
        JSON.stringify(args),
        60_000,
      );
      if (!reply.ok) throw new Error(await reply.text());
      return reply.json();
    },
  };
}

/// Starts `tavo-remote` in a fresh data directory (or the given one) and waits for its
/// ready line. `page: false` takes the shell's session here (a host nobody looks at);
/// otherwise the launch address is left for the browser. `prefix` is a command the program
/// runs behind (["ip", "netns", "exec", NS] puts it in a network namespace; the prefix
/// must end by executing the program, so that stopping the child stops the program).
export async function startProgram({
  bin,
  prefix = [],
  dataDir,
  display = null,
  env = {},
  args = [],
  page = true,
  name = "program",
  readyMs = 60_000,
  openerLog = null,
}) {
  const work = scratch(`tavo-${name}-`, openerLog);
  const data = dataDir ?? join(work.dir, "data");
  if (!existsSync(data)) mkdirSync(data, { mode: 0o700, recursive: true });
  chmodSync(data, 0o700);
  const childEnv = { ...process.env, ...env, TAVO_REMOTE_DATA_DIR: data, PATH: `${work.bin}:${process.env.PATH}` };
  delete childEnv.WAYLAND_DISPLAY;
  if (display) childEnv.DISPLAY = display;
  else delete childEnv.DISPLAY;
  const child =
    prefix.length > 0
      ? spawn(prefix[0], [...prefix.slice(1), bin, ...args], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] })
      : spawn(bin, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  child.lineListeners = new Set();
  let partial = "";
  const take = (chunk) => {
    partial += chunk.toString();
    let at;
    while ((at = partial.indexOf("\n")) >= 0) {
      const line = partial.slice(0, at);
      partial = partial.slice(at + 1);
      lines.push(line);
      if (lines.length > 5000) lines.shift();
      for (const listener of [...child.lineListeners]) listener(line);
    }
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  let ended = false;
  child.once("exit", () => (ended = true));

  const stop = async () => {
    if (!ended) {
      const gone = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await gone;
      clearTimeout(timer);
    }
    work.remove();
  };
  try {
    const openLine = await waitForLine(child, lines, (l) => OPEN.test(l), readyMs, `${name} launch address`);
    const readyLine = await waitForLine(child, lines, (l) => READY.test(l), readyMs, `${name} ready`);
    const [, framePort, hostPort, mcpPort] = READY.exec(readyLine);
    const url = OPEN.exec(openLine)[1];
    const program = {
      name,
      child,
      lines,
      dataDir: data,
      url,
      framePort: Number(framePort),
      hostPort: hostPort === "off" ? null : Number(hostPort),
      mcpPort: mcpPort === "off" ? null : Number(mcpPort),
      stop,
      /// Waits for an output line (events are printed as "tavo-remote: event NAME PAYLOAD").
      waitForLine: (matcher, ms = 15_000) =>
        waitForLine(child, lines, typeof matcher === "function" ? matcher : (l) => matcher.test(l), ms, name),
    };
    if (!page) {
      const shell = await shellClient(url, { prefix });
      program.invoke = shell.invoke;
    }
    return program;
  } catch (error) {
    await stop();
    throw error;
  }
}

/// Starts the program again on a running one's data directory with `args`, without a
/// display: it hands them to the running program and ends. Resolves with its exit code and
/// output (standard output and error together); rejects when it does not end within 30 s.
export function runAgain(bin, dataDir, args = []) {
  return runWithoutDisplay(bin, args, { TAVO_REMOTE_DATA_DIR: dataDir }, "the second start");
}

/// Runs `file` with `args` to its end, without a display and with `env` over this
/// process's environment (an undefined value removes the name): its exit code and output
/// (standard output and error together); rejects, naming `what`, when it does not end
/// within 30 s.
export function runWithoutDisplay(file, args, env, what) {
  const childEnv = { ...process.env, ...env };
  for (const [name, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[name];
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(file, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (out += chunk));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${what} did not end within 30 s; output:\n${out}`));
    }, 30_000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

/// An Xvfb screen of its own; `stop()` ends it. Xvfb picks a free display itself and
/// writes its number once it accepts clients (-displayfd), so nothing races its start; it
/// never resets when its last client leaves (a probe connecting and leaving would otherwise
/// make the next connection meet a server in the middle of its reset). `prefix` runs it
/// where its clients run (see `startProgram`): they meet on the server's socket of their
/// network namespace, which only it holds. Its socket file in /tmp is no such meeting
/// place: a server of another namespace picks the same number, takes the file over, and
/// removes it as it ends.
export async function startXvfb(width = 1280, height = 720, { prefix = [] } = {}) {
  const argv = [...prefix, "Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"];
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "ignore"] });
  const number = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => done(new Error("Xvfb did not start within 15 s")), 15_000);
    const done = (error, value) => {
      clearTimeout(timer);
      child.stdout.removeAllListeners("data");
      child.removeAllListeners("exit");
      if (error) {
        child.kill("SIGKILL");
        reject(error);
      } else resolve(value);
    };
    child.stdout.on("data", (chunk) => {
      out += chunk.toString();
      const line = /^(\d+)\n/.exec(out);
      if (line) done(null, Number(line[1]));
    });
    child.once("exit", (code) => done(new Error(`Xvfb ended (${code}) before it was ready`)));
  });
  return {
    display: `:${number}`,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await gone;
      }
    },
  };
}

/// The text of the X clipboard of `display` (xclip, bounded); "" when it holds none.
export function readXClipboard(display) {
  const got = spawnSync("xclip", ["-display", display, "-selection", "clipboard", "-o"], { timeout: 10_000 });
  return got.status === 0 ? got.stdout.toString() : "";
}

/// Puts `text` on the X clipboard of `display`: xclip keeps serving it from the background
/// until another owner takes the selection or the X server ends.
export function writeXClipboard(display, text) {
  const child = spawn("xclip", ["-display", display, "-selection", "clipboard", "-i"], {
    stdio: ["pipe", "ignore", "ignore"],
    detached: true,
  });
  child.stdin.end(text);
  child.unref();
  return waitFor(() => readXClipboard(display) === text, 10_000, "the X clipboard taken");
}

/// A host's screen is small unless a test asks for another: on loopback the host sends raw
/// pictures, and the browser's debugging connection the test drives the page through copies
/// every frame-socket message to the test. At 1280x720 a changing screen is tens of megabytes
/// a second of it, which starves the page's debugging answers on a busy machine (a click
/// waiting a minute); no user's page carries that load.
export const HOST_SCREEN = Object.freeze({ width: 480, height: 270 });

/// A host: `tavo-remote` on its own Xvfb screen with a security PIN, hosting resumed and
/// its LAN listener up. `host.invoke` drives its own commands (approvals, kicks, status).
export async function startHost({ bin, prefix = [], pin = "tavo-2468-pin", name = "host", env = {}, args = [], width = HOST_SCREEN.width, height = HOST_SCREEN.height }) {
  const xvfb = await startXvfb(width, height, { prefix });
  let program;
  try {
    program = await startProgram({ bin, prefix, display: xvfb.display, env, page: false, name, args: ["--loginwindow-agent", ...args] });
    await program.invoke("set_agent_security_pin", { pin });
    // Hosting starts only while the screen is being captured (the X server above). A new
    // X server on a loaded machine may refuse the first grab; the capture is asked again.
    await waitFor(() => program.invoke("request_mobile_screen_capture", {}), 20_000, "screen capture");
    await program.invoke("resume_agent_hosting", {});
    const status = await waitFor(async () => {
      const s = await program.invoke("get_agent_host_status", {});
      return s && s.listening && s.trp_port ? s : null;
    }, 20_000, "host listening");
    program.hostPort = status.trp_port;
    program.pin = pin;
    program.display = xvfb.display;
    program.address = `127.0.0.1:${status.trp_port}`;
    const stopProgram = program.stop;
    program.stop = async () => {
      await stopProgram();
      await xvfb.stop();
    };
    return program;
  } catch (error) {
    if (program) await program.stop();
    await xvfb.stop();
    throw error;
  }
}

/// A loopback port free at the moment of asking (the system's pick, let go at once).
export const freePort = () =>
  new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

/// Polls `probe` until it answers something truthy (thrown errors count as not yet).
export async function waitFor(probe, ms, what) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > until) throw new Error(`${what}: not within ${ms} ms${last ? ` (last error: ${last})` : ""}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/// Debian's chromium, headless, off the network, with the page of `url` open.
/// `browserArgs` are further Chromium switches (a fake camera, say); `clock` puts the page's
/// timers on playwright's clock; `prefix` is a command the browser runs behind, as for
/// `startProgram` (in the namespace of a program started there, to reach its page).
export async function openPage(url, executablePath, { width = 1280, height = 800, browserArgs = [], clock = false, prefix = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "tavo-chromium-"));
  const wrapperDir = prefix.length > 0 ? mkdtempSync(join(tmpdir(), "tavo-chromium-bin-")) : null;
  if (wrapperDir) {
    // Playwright starts one program and speaks to it over pipes, which a namespace keeps.
    const quoted = [...prefix, executablePath].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(" ");
    const wrapper = join(wrapperDir, "chromium");
    writeFileSync(wrapper, `#!/bin/sh\nexec ${quoted} "$@"\n`, { mode: 0o700 });
    executablePath = wrapper;
  }
  const args = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-quic",
    "--disable-default-apps",
    "--disable-extensions",
    "--no-first-run",
    "--no-default-browser-check",
    "--no-pings",
    "--autoplay-policy=no-user-gesture-required",
    ...browserArgs,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args,
    viewport: { width, height },
  });
  // The page's test seams (src/native/testSeams.ts), in every page of the context.
  await context.addInitScript(() => {
    window.__TAVO_TEST_SEAMS__ = { terminals: [] };
  });
  const page = context.pages()[0] ?? (await context.newPage());
  // A bound, not a pace: on two busy cores beside other tests a page's answer to a key or a
  // click that went through the program and a host has taken more than 20 s.
  page.setDefaultTimeout(60_000);
  const problems = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  // The page's timers on playwright's clock from the start: time flows as usual until a
  // test moves it by hand.
  if (clock) await page.clock.install();
  await page.goto(url);
  return {
    context,
    page,
    problems,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      if (wrapperDir) rmSync(wrapperDir, { recursive: true, force: true });
    },
  };
}

/// Opens the main window's settings at one of their sections: "host", "connections",
/// "account" or "about".
export async function openSettings(page, section) {
  await page.getByTestId("nav-settings").click();
  await page.getByTestId(`settings-tab-${section}`).click();
  await page.getByTestId(`settings-section-${section}`).waitFor();
}

/// The paths the test runner hands over: the program, the browser, the artifacts folder.
export function testEnvironment() {
  const bin = process.env.TAVO_REMOTE_BIN;
  const chromiumPath = process.env.TAVO_CHROMIUM;
  if (!bin || !chromiumPath) throw new Error("TAVO_REMOTE_BIN and TAVO_CHROMIUM must name the program and chromium");
  return { bin, chromiumPath, artifactDir: process.env.TAVO_ARTIFACT_DIR ?? join(tmpdir(), "tavo-artifacts") };
}

/// Keeps a picture of the page among the run's artifacts (looked at, never compared).
export async function saveScreenshot(page, name) {
  const dir = join(testEnvironment().artifactDir, "screens");
  mkdirSync(dir, { recursive: true });
  // A picture for people to look at, not a check: a page busy painting a stream on a loaded
  // machine may not hold still for one, and the test goes on without it.
  try {
    await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true, timeout: 30_000 });
  } catch (error) {
    console.error(`screenshot ${name} not taken: ${error.message.split("\n")[0]}`);
  }
}
