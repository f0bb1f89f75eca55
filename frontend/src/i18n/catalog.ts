// The interface texts, in the two interface languages. Every key has both texts; a
// placeholder "{name}" is filled from the message's parameters. Texts are plain text and
// are shown as such.

import { TEXTS as ACCOUNT } from "./screens/account";
import { TEXTS as ACCOUNT_SERVICE } from "./screens/accountService";
import { TEXTS as AGENTS } from "./screens/agents";
import { TEXTS as CORE } from "./screens/core";
import { TEXTS as DEVICES } from "./screens/devices";
import { TEXTS as LAUNCH } from "./screens/launch";
import { TEXTS as REFUSALS } from "./screens/refusals";
import { TEXTS as SETTINGS } from "./screens/settings";
import { TEXTS as STAGE } from "./screens/stage";
import { TEXTS as TERMINAL } from "./screens/terminal";
import { TEXTS as TRANSFER } from "./screens/transfer";

import { LANGUAGES, type Language, type Texts } from "./languages";

export { DEFAULT_LANGUAGE, LANGUAGES, type Language, type Texts } from "./languages";

const MESSAGES: Record<string, Texts> = {
  "errors.genericOperationFailed": {
    "en-US": "Remote operation could not be completed; check connection and permissions",
    "zh-CN": "远程操作未能完成，请检查连接和权限",
  },
  "errors.authCooldown": {
    "en-US": "Too many authentication attempts — security cooldown active, retry in {sec}s",
    "zh-CN": "认证尝试次数过多，安全冷却中，请在 {sec} 秒后重试",
  },
  "errors.authCooldownNoSec": {
    "en-US": "Too many authentication attempts — security cooldown active, please retry shortly",
    "zh-CN": "认证尝试次数过多，安全冷却中，请稍后重试",
  },
  "errors.hostUnconfiguredSecurity": {
    "en-US": "The host has no security PIN, dynamic code or manual approval set up; connection refused",
    "zh-CN": "目标主机未设置安全密码、动态码或人工确认，连接已被拒绝",
  },
  "errors.manualApprovalTimeout": {
    "en-US": "Timed out waiting for host approval — request cancelled",
    "zh-CN": "等待被控端确认超时，请求已取消",
  },
  "errors.manualApprovalRejected": {
    "en-US": "The controlled host declined this remote control request",
    "zh-CN": "被控端拒绝了本次远程控制请求",
  },
  "errors.pinOrTokenRequired": {
    "en-US": "Enter the host's security PIN or its 5-minute dynamic code",
    "zh-CN": "请输入被控端的安全密码或 5 分钟动态码",
  },
  "errors.invalidPinOrToken": {
    "en-US": "Wrong security PIN or dynamic code; please check it and try again",
    "zh-CN": "安全密码或动态码错误，请检查后重试",
  },
  "errors.hostKeyChanged": {
    "en-US": "Host identity key changed ({oldFp} → {newFp}); connection blocked",
    "zh-CN": "主机身份密钥已变更（{oldFp} → {newFp}），连接已阻止",
  },
  "errors.e2eeOrIdentityMismatch": {
    "en-US": "End-to-end encryption handshake or host key verification failed; connection blocked",
    "zh-CN": "端到端加密握手或主机密钥校验失败，连接已阻止",
  },
  "errors.agentShieldPaused": {
    "en-US": "Remote hosting is paused on the controlled device; re-enable 'Allow Remote Control' on the host",
    "zh-CN": "被控设备已暂停远程托管，请在该设备上重新开启“允许远程控制”",
  },
  "tavo.targetHostingDisabledToast": {
    "en-US":
      "Remote hosting is turned off on the target device. Enable 'Allow Remote Control' in its Security Center first.",
    "zh-CN": "目标设备已关闭远程托管，请先在其安全中心开启“允许远程控制”。",
  },
  "tavo.kickedByHostToast": {
    "en-US": "The host user disconnected this remote control session",
    "zh-CN": "被控端用户断开了本次远程控制会话",
  },
  "tavo.targetOfflineSignalingToast": {
    "en-US":
      "Target device is currently offline (asleep, disconnected, or app closed). Please bring the host online and retry.",
    "zh-CN": "目标设备当前离线（休眠、断网或应用已关闭），请让被控端上线后重试。",
  },
  "tavo.selfConnectionForbiddenToast": {
    "en-US": "Cannot remote-control this device from itself",
    "zh-CN": "不能从本设备远程控制本设备",
  },
  "tavo.crossAccountForbiddenToast": {
    "en-US": "Target device belongs to another account; cross-account control is disabled",
    "zh-CN": "目标设备属于其他账号，跨账号控制已禁用",
  },
  "errors.relayQuotaExceeded": {
    "en-US": "Relay traffic quota reached; switch to LAN or Direct P2P or another node",
    "zh-CN": "中继流量额度已用完，请切换到局域网、P2P 直连或其他节点",
  },
  "terminal.errTerminalDisabled": {
    "en-US": "Remote terminal is disabled on the controlled host (enable Allow Remote Terminal in Security Center)",
    "zh-CN": "被控端已禁用远程终端（请在安全中心开启“允许远程终端”）",
  },
  "errors.mcpDisabled": {
    "en-US": "AI MCP control is disabled on the host; enable it in Security Center first",
    "zh-CN": "被控端已禁用 AI MCP 控制，请先在安全中心开启",
  },
  "errors.privilegedPortBlocked": {
    "en-US": "Forwarding privileged ports (< 1024) is blocked by security policy",
    "zh-CN": "安全策略禁止转发特权端口（< 1024）",
  },
  "terminal.errHostUserNotLoggedIn": {
    "en-US": "No desktop user is signed in on the controlled host. Sign in via Remote Desktop first.",
    "zh-CN": "被控端没有已登录的桌面用户，请先通过远程桌面登录。",
  },
  "terminal.errHostScreenLocked": {
    "en-US": "Controlled host screen is locked — verify its system password or security PIN first",
    "zh-CN": "被控端屏幕已锁定，请先验证系统密码或安全密码",
  },
  "terminal.errVerifyRateLimited": {
    "en-US": "Too many failed verification attempts. Please reconnect and try again.",
    "zh-CN": "验证失败次数过多，请重新连接后再试。",
  },
  "terminal.errVerifyFailed": {
    "en-US": "Incorrect system account password or security PIN. Please try again.",
    "zh-CN": "系统账户密码或安全密码错误，请重试。",
  },
  "terminal.errPlatformUnsupported": {
    "en-US": "The host's platform does not offer this (phones, for one, run no terminals and install no packages)",
    "zh-CN": "被控端平台不提供此功能（例如手机不提供终端，也不安装应用包）",
  },
  "terminal.errSessionLimit": {
    "en-US": "Maximum concurrent terminal sessions (32) reached on host",
    "zh-CN": "被控端的并发终端会话已达上限（32 个）",
  },
  "stage.errVirtualDisplayLimit": {
    "en-US": "Maximum of 4 virtual extended displays reached",
    "zh-CN": "虚拟扩展显示器已达上限（4 个）",
  },
  "stage.errVirtualDisplayIddMissing": {
    "en-US": "No idle Windows virtual display output found (install Virtual-Display-Driver / IDD on the host)",
    "zh-CN": "未找到空闲的 Windows 虚拟显示输出（请在被控端安装 Virtual-Display-Driver / IDD）",
  },
  "stage.errVirtualDisplayUnsupported": {
    "en-US": "Virtual extended displays are not supported on this host environment",
    "zh-CN": "该被控端环境不支持虚拟扩展显示器",
  },
  "stage.errVirtualDisplayPhysicalProtected": {
    "en-US": "Physical displays cannot be removed",
    "zh-CN": "物理显示器不能移除",
  },
  "stage.errVirtualDisplayNotFound": {
    "en-US": "No removable virtual display found",
    "zh-CN": "未找到可移除的虚拟显示器",
  },
  "stage.errVirtualDisplayFailed": {
    "en-US": "Virtual display operation failed",
    "zh-CN": "虚拟显示器操作失败",
  },
  "errors.displayResolutionFailed": {
    "en-US": "Failed to switch remote display resolution; mode may not be supported",
    "zh-CN": "切换远程显示分辨率失败，该模式可能不受支持",
  },
  "errors.pathTraversalForbidden": {
    "en-US": "Invalid path (parent directory traversal is not allowed)",
    "zh-CN": "路径无效（不允许访问上级目录）",
  },
  "errors.fileTooLarge": {
    "en-US": "File exceeds the 16 GB single-transfer safety limit",
    "zh-CN": "文件超过单次传输 16 GB 的安全上限",
  },
  "errors.saveNoSpace": {
    "en-US": "{file} was not saved: no space left on the disk of {folder}. Nothing was changed.",
    "zh-CN": "{file} 未能保存：{folder} 所在的磁盘已没有空间。未做任何更改。",
  },
  "errors.saveFailed": {
    "en-US": "{file} was not saved: {cause}. Nothing was changed.",
    "zh-CN": "{file} 未能保存：{cause}。未做任何更改。",
  },
  "errors.saveFailedHeldForThisRun": {
    "en-US": "{file} was not saved ({cause}): the change holds until the program ends, but not after a restart.",
    "zh-CN": "{file} 未能保存（{cause}）：此更改在程序退出前有效，重启后失效。",
  },
  "errors.saveFailedRevocationKept": {
    "en-US": "{file} was not saved ({cause}): the revocation holds and is saved as soon as the disk has room. Until then a restart would trust the controller again.",
    "zh-CN": "{file} 未能保存（{cause}）：撤销已生效，磁盘一有空间就会保存。在此之前重启会重新信任该控制端。",
  },
  "errors.saveFailedHostingResumes": {
    "en-US": "Hosting stopped, but {file} was not saved ({cause}): hosting resumes at the next start.",
    "zh-CN": "托管已停止，但 {file} 未能保存（{cause}）：下次启动时会恢复托管。",
  },
  "errors.saveFailedPlain": {
    "en-US": "The change was not saved, so it was not made",
    "zh-CN": "更改未能保存，因此未生效",
  },
  "errors.permissionDenied": {
    "en-US": "Permission denied while accessing the target file or folder",
    "zh-CN": "访问目标文件或文件夹时权限不足",
  },
  "webLocal.browserWssRequired": {
    "en-US":
      "HTTPS browser pages cannot connect to plaintext ws:// relays or LAN IPs. Configure TLS (wss://) or use Official Cloud Relay.",
    "zh-CN": "HTTPS 浏览器页面无法连接明文 ws:// 中继或局域网 IP，请配置 TLS（wss://）或使用官方云中继。",
  },
  "webLocal.hostKeyChanged": {
    "en-US":
      "Remote host Ed25519 identity key changed from your locally pinned fingerprint. Reset pinned host keys in Settings if the host OS was reinstalled.",
    "zh-CN": "远程主机的 Ed25519 身份密钥与本地固定的指纹不一致。如果被控端重装了系统，请在设置中重置已固定的主机密钥。",
  },
  "errors.rpcTimedOut": {
    "en-US": "Remote host timed out; please check your network and retry",
    "zh-CN": "远程主机响应超时，请检查网络后重试",
  },
  "errors.peerDisconnected": {
    "en-US": "Disconnected from remote host; please reconnect",
    "zh-CN": "已与远程主机断开连接，请重新连接",
  },
};

/// The messages above, then each group of screens' own texts (a key defined twice is a
/// fault the catalogue test reports).
export const CATALOG_GROUPS: Record<string, Texts>[] = [
  MESSAGES,
  CORE,
  DEVICES,
  STAGE,
  TERMINAL,
  TRANSFER,
  SETTINGS,
  ACCOUNT,
  ACCOUNT_SERVICE,
  REFUSALS,
  LAUNCH,
  AGENTS,
];
/// Every key.
export const CATALOG: Record<string, Texts> = Object.assign({}, ...CATALOG_GROUPS);

export function isLanguage(value: unknown): value is Language {
  return (LANGUAGES as readonly unknown[]).includes(value);
}

/// The text of `key` in `language`, with its placeholders filled; the key itself when the
/// catalogue does not know it.
export function translate(language: Language, key: string, params: Record<string, string | number> = {}): string {
  const texts = CATALOG[key];
  if (!texts) return key;
  return texts[language].replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in params ? String(params[name]) : whole,
  );
}
