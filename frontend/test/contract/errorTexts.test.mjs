// Every refusal the native side can answer a command with reaches the user as a sentence of
// the catalogue, in both languages: the codes in front of the error texts of the commands,
// the host's replies, the controller's session and the cloud paths, and the fixed Chinese
// texts some of them send without a code. The table of cases is read out of the native
// sources, so a new code or text that the page cannot translate fails here.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { loadTs } from "../unit/loadTs.mjs";

const { mapNativeError } = await loadTs("src/native/errors.ts");
const { CATALOG, LANGUAGES } = await loadTs("src/i18n/catalog.ts");

const SRC = fileURLToPath(new URL("../../../src/", import.meta.url));
// Where error texts that answer commands are made: the commands and this device as a
// host, the host server, the controller's session, the vault's pins and the cloud paths.
// (The shell and the start-up answer no command with theirs.)
const FOLDERS = [
  "app/commands",
  "app/agent_host",
  "app/qr_login",
  "app/app_sso",
  "app/state",
  "app/desktop",
  "remote/server",
  "remote/pty",
  "remote/client",
  "remote/vault",
  "remote/cloud",
];

// Codes the page shows otherwise on purpose: the sentence after INVALID_ARGUMENT is shown
// as it is, and SESSION_LOST alone shows the generic message.
const SHOWN_OTHERWISE = new Set(["INVALID_ARGUMENT", "SESSION_LOST"]);
// Literals that look like a code or carry Chinese but are no refusal of their own, each
// with what it is.
const NOT_REFUSALS = new Map([
  ["access_token", "the field of a damaged session or relay file, for the diagnostic log"],
  ["refresh_token", "the field of a damaged session file, for the diagnostic log"],
  ["ReplayKit 屏幕共享权限", "a permission's name inside the hosting refusal"],
  ["录屏权限", "a permission's name inside the hosting refusal"],
  ["无障碍触控", "a permission's name inside the hosting refusal"],
  ["屏幕录制权限", "a permission's name inside the hosting refusal"],
  ["辅助功能控键", "a permission's name inside the hosting refusal"],
  ["屏幕采集权限（X11 libX11 或 Wayland grim）", "a permission's name inside the hosting refusal"],
  ["键鼠控制权限（执行 sudo usermod -aG input $USER 重新登录授权 /dev/uinput，或安装 libxtst6 / ydotool）", "a permission's name inside the hosting refusal"],
  ["{}（期望 {}，实际 {}）", "the tail of a HOST_IDENTITY_MISMATCH text"],
  ["] 的本机公钥已发生异常变更（原指纹 ", "the middle of a HOST_IDENTITY_MISMATCH text"],
  [" -> 现指纹 ", "the middle of a HOST_IDENTITY_MISMATCH text"],
  ["），疑似遭受中间人攻击或重装系统！如需重新信任请先移除旧保存设备。 [HOST_KEY_CHANGED host=", "the middle of a HOST_IDENTITY_MISMATCH text"],
  ["，实际 ", "the middle of a HOST_IDENTITY_MISMATCH text"],
  ["），已自动阻断疑似中间人劫持连接！", "the tail of a HOST_IDENTITY_MISMATCH text"],
  ["] 能力范围，请在被控端安全中心重新授权", "the tail of a SCOPE_DENIED text"],
  ["验证面容 ID 或触控 ID 以解锁 TaVo 远程", "the system's biometric prompt, not a refusal"],
  ["SESSION_ENDED", "the answer to a tunnel's open after its session ended: no controller is left to read it"],
  ["QR_TOO_LONG", "a sign-in code too long to draw: the start answers without its picture"],
  ["QR_ENCODE", "a sign-in code the library could not draw: the start answers without its picture"],
  ...["安全码", "安全密码", "连接密码", "安全令牌", "动态口令", "防爆破", "保护锁定", "被控端已拒绝", "拒绝远控连接", "超时未确认"].map(
    (word) => [word, "a word the relay path looks for in a host's refusal"],
  ),
]);

function sources() {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(cpp|hpp)$/.test(name)) files.push(path);
    }
  };
  for (const folder of FOLDERS) walk(join(SRC, folder));
  return files;
}

// A string literal with the literals written right after it (C++ joins them).
const LITERAL = /"((?:[^"\\\n]|\\.)*)"(?:\s*"(?:[^"\\\n]|\\.)*")*/g;
// The codes of the calls that build refusals.
const CODE_CALL = /(?:error_of|refuse|error_reply|CodeMessage\{)\(?\s*"([A-Za-z0-9_]+)"/g;
const BARE_FAIL = /fail\(\s*"([a-z0-9]+(?:_[a-z0-9]+)+)"\s*\)/g;
const LEADING = /^([A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+): /;
const CJK = /[\u4e00-\u9fff]/;

/// The codes and Chinese texts of the native sources, each with a file it is in.
function nativeRefusals() {
  const codes = new Map();
  const texts = new Map();
  for (const file of sources()) {
    const code = readFileSync(file, "utf8")
      .split("\n")
      .filter((line) => !line.trim().startsWith("//"))
      .join("\n");
    const where = file.slice(SRC.length);
    for (const m of code.matchAll(CODE_CALL)) codes.set(m[1], where);
    for (const m of code.matchAll(BARE_FAIL)) codes.set(m[1], where);
    for (const m of code.matchAll(LITERAL)) {
      const literal = m[0].replace(/"\s*"/g, "").slice(1, -1);
      const lead = LEADING.exec(literal);
      if (lead) codes.set(lead[1], where);
      if (CJK.test(literal)) texts.set(literal, where);
    }
  }
  for (const name of [...SHOWN_OTHERWISE, ...NOT_REFUSALS.keys()]) {
    codes.delete(name);
    texts.delete(name);
  }
  return { codes, texts };
}

/// What the user reads for `text`, in each language; a message of the catalogue or null.
function sentence(text) {
  const message = mapNativeError(text);
  if (!("key" in message) || !CATALOG[message.key]) return null;
  return Object.fromEntries(LANGUAGES.map((language) => [language, CATALOG[message.key][language]]));
}

test("every code in front of a native refusal shows a translated sentence", () => {
  const { codes } = nativeRefusals();
  assert.ok(codes.size > 60, `the sources were read (${codes.size} codes)`);
  const untranslated = [];
  for (const [code, where] of codes) {
    for (const text of [`${code}: a detail from the host`, `scope_denied: ${code}: 详细信息`]) {
      const shown = sentence(text);
      if (!shown || !shown["en-US"] || CJK.test(shown["en-US"]) || shown["en-US"].includes(code)) {
        untranslated.push(`${code} (${where}) as "${text}"`);
        break;
      }
    }
  }
  assert.deepEqual(untranslated, []);
});

test("every fixed Chinese refusal shows a sentence in the interface language", () => {
  const { texts } = nativeRefusals();
  assert.ok(texts.size > 40, `the sources were read (${texts.size} texts)`);
  const untranslated = [];
  for (const [literal, where] of texts) {
    // Placeholders get a value; a text that ends where the caller adds its own goes on.
    const text = literal.replaceAll("{}", "42") + (/[:：(（ ]$/.test(literal) ? "connection refused" : "");
    const shown = sentence(text);
    if (!shown || CJK.test(shown["en-US"])) untranslated.push(`${where}: ${literal}`);
  }
  assert.deepEqual(untranslated, []);
});

test("refusals as hosts send them: the cause a user can act on, never the raw code", () => {
  const cases = [
    // A host of the phone rules refuses every terminal request before it reads it.
    ["scope_denied: TERMINAL_DISABLED: 被控端已关闭远程终端访问权限", "refusal.terminalRefused"],
    ["scope_denied: SCOPE_DENIED: 当前主控设备未获授 [file_transfer] 能力范围，请在被控端安全中心重新授权", "refusal.scopeDenied"],
    ["PERM_TERMINAL_DISABLED: 被控端未开启远程命令执行", "terminal.errTerminalDisabled"],
    ["PLATFORM_CAP_UNSUPPORTED: 当前被控端不支持远程终端", "terminal.errPlatformUnsupported"],
    ["安全码或连接密码错误，请重新输入或在被控端点击同意", "errors.invalidPinOrToken"],
    ["检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 42 秒后重试）", "errors.authCooldown"],
    ["开启本机被控前请先完成授权：ReplayKit 屏幕共享权限", "refusal.hostingNeedsScreen"],
    ["signal connect failed: CLOUD_URL_INSECURE: https://cloud.example must use https://", "refusal.cloudUrlInsecure"],
    ["CLOUD_NOT_CONFIGURED", "refusal.cloudNotConfigured"],
    // Kept as the main table has them.
    ["INVALID_ARGUMENT: hostId must not be blank", "text"],
    ["SESSION_LOST", "errors.genericOperationFailed"],
    ["a sentence without a code", "text"],
  ];
  for (const [text, expected] of cases) {
    const message = mapNativeError(text);
    assert.equal("key" in message ? message.key : "text", expected, text);
  }
  assert.deepEqual(mapNativeError("检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 42 秒后重试）").params, { sec: 42 });
});
