// Interface texts of these screens, in both interface languages.
import type { Texts } from "../languages";

export const TEXTS: Record<string, Texts> = {
  "terminal.openFailed": { "en-US": "Could not open a terminal: {reason}", "zh-CN": "无法打开终端：{reason}" },
  "terminal.noHost": {
    "en-US": "Connect to a host, then pick one of its targets to open a terminal.",
    "zh-CN": "请先连接主机，再选择其目标以打开终端。",
  },
  "terminal.openOn": { "en-US": "Terminal on {name}", "zh-CN": "打开 {name} 的终端" },
  // The English sentences are the native side's (proto/records/terminal_refusal), which an
  // agent is told; test/contract/terminalRefusal.test.mjs holds them equal.
  "terminal.noneOnPlatform": {
    "en-US": "This host offers no terminals, commands or port forwarding: it follows the phone rules, as this program's own host does on every system",
    "zh-CN": "该被控端不提供终端、命令与端口转发：它遵循手机规则，本程序自带的被控端在任何系统上都是如此",
  },
  "terminal.offOnHost": {
    "en-US": "Remote terminals, commands and port forwarding are switched off on this host (“Allow remote terminal” in its settings)",
    "zh-CN": "该被控端已关闭远程终端、命令与端口转发（可在其设置中开启“允许远程终端”）",
  },
  "terminal.checking": { "en-US": "Checking the host's terminal…", "zh-CN": "正在检查主机终端环境…" },
  "terminal.opening": { "en-US": "Opening a terminal…", "zh-CN": "正在打开终端…" },
  "terminal.retry": { "en-US": "Try again", "zh-CN": "重试" },
  "terminal.unlockTitle": {
    "en-US": "The host's screen is locked. Enter its system password or security PIN to use the terminal.",
    "zh-CN": "主机屏幕已锁定。请输入系统密码或安全密码以使用终端。",
  },
  "terminal.unlockCredential": { "en-US": "Password or security PIN", "zh-CN": "密码或安全密码" },
  "terminal.unlockSubmit": { "en-US": "Verify", "zh-CN": "验证" },
  "terminal.unlockAttempts": { "en-US": "Attempts: {used} of {max}", "zh-CN": "已尝试 {used} / {max} 次" },
  "terminal.split": { "en-US": "Split view", "zh-CN": "分屏" },
  "terminal.single": { "en-US": "Single view", "zh-CN": "单屏" },
  "terminal.exited": { "en-US": "The terminal ended ({reason})", "zh-CN": "终端已结束（{reason}）" },
  "terminal.waitingHost": {
    "en-US": "The host is not connected; the terminal resumes when it returns.",
    "zh-CN": "主机未连接，重新连接后终端将继续。",
  },
  "terminal.pasteConfirm": {
    "en-US": "Paste {lines} lines? Each line may run as a command on the host.",
    "zh-CN": "粘贴 {lines} 行内容？每一行都可能在主机上作为命令执行。",
  },
  "terminal.pasteSend": { "en-US": "Paste", "zh-CN": "粘贴" },
  "terminal.pasteCancel": { "en-US": "Cancel", "zh-CN": "取消" },
  "terminal.telemetryCpu": { "en-US": "CPU {cpu}%", "zh-CN": "CPU {cpu}%" },
  "terminal.telemetryMemory": { "en-US": "memory {used} / {total} GiB", "zh-CN": "内存 {used} / {total} GiB" },
  "terminal.telemetryTerminal": { "en-US": "{terminals} terminal", "zh-CN": "{terminals} 个终端" },
  "terminal.telemetryTerminals": { "en-US": "{terminals} terminals", "zh-CN": "{terminals} 个终端" },
};
