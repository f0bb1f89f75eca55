// Interface texts of AI agents (MCP): the main window's strip of control states, the pause
// key's confirmation, and the settings' agent cards, in both interface languages.
import type { Texts } from "../languages";

export const TEXTS: Record<string, Texts> = {
  // The strip above the section body.
  "mcp.stripTitle": { "en-US": "AI agents", "zh-CN": "AI 智能体" },
  "mcp.stripNone": { "en-US": "No agent holds a host", "zh-CN": "没有智能体占用主机" },
  "mcp.globalRow": { "en-US": "All hosts (paused by you)", "zh-CN": "全部主机（已由你暂停）" },
  "mcp.mode": { "en-US": "mode", "zh-CN": "模式" },
  "mcp.holder": { "en-US": "held by", "zh-CN": "控制方" },
  "mcp.modeName.view": { "en-US": "view", "zh-CN": "只读" },
  "mcp.modeName.background": { "en-US": "background", "zh-CN": "后台" },
  "mcp.modeName.operate": { "en-US": "operate", "zh-CN": "操作" },
  "mcp.holderName.none": { "en-US": "nobody", "zh-CN": "无" },
  "mcp.holderName.agent": { "en-US": "agent", "zh-CN": "智能体" },
  "mcp.holderName.human": { "en-US": "you", "zh-CN": "你" },
  "mcp.lease": { "en-US": "lease {sec} s", "zh-CN": "租约剩余 {sec} 秒" },
  "mcp.leaseNone": { "en-US": "no lease", "zh-CN": "无租约" },
  "mcp.pausedByYou": { "en-US": "paused by you", "zh-CN": "已由你暂停" },
  "mcp.running": { "en-US": "running", "zh-CN": "运行中" },
  "mcp.pause": { "en-US": "Pause", "zh-CN": "暂停" },
  "mcp.resume": { "en-US": "Resume", "zh-CN": "恢复" },
  "mcp.globalHolds": {
    "en-US": "Every host is paused; resume all hosts first",
    "zh-CN": "全部主机已暂停，请先恢复全部主机",
  },
  "mcp.pauseAll": { "en-US": "Pause all agents", "zh-CN": "暂停全部智能体" },
  "mcp.pauseAllNothing": { "en-US": "Nothing to pause: no host is connected", "zh-CN": "无可暂停：没有已连接的主机" },
  "mcp.pauseAllHeld": { "en-US": "Every host is paused already", "zh-CN": "全部主机已暂停" },
  "mcp.pauseKeyHint": { "en-US": "Ctrl/Cmd + Alt + Shift + P pauses all", "zh-CN": "Ctrl/Cmd + Alt + Shift + P 暂停全部" },
  "mcp.resumeTitle": { "en-US": "Resume all agents?", "zh-CN": "恢复全部智能体？" },
  "mcp.resumeBody": {
    "en-US": "Every host is paused. Resuming lets agents act on every host again, as their modes allow.",
    "zh-CN": "全部主机已暂停。恢复后，智能体将按各自的模式重新在所有主机上操作。",
  },
  "mcp.resumeCancel": { "en-US": "Stay paused", "zh-CN": "保持暂停" },
  "mcp.resumeAccept": { "en-US": "Resume all", "zh-CN": "全部恢复" },

  // Settings: this device's gateway for local agents.
  "agents.title": { "en-US": "AI agents (MCP)", "zh-CN": "AI 智能体（MCP）" },
  "agents.intro": {
    "en-US":
      "Both switches start off. The gateway lets MCP clients on this computer read what your hosts grant; working in the background and operating a host's screen also need “Allow agents to take control”.",
    "zh-CN": "两个开关默认关闭。网关让本机上的 MCP 客户端读取各主机所授权的内容；后台工作和操作主机屏幕还需开启“允许智能体接管控制”。",
  },
  "agents.gatewaySwitch": { "en-US": "MCP gateway for local agents", "zh-CN": "本机智能体的 MCP 网关" },
  "agents.allowOperateSwitch": { "en-US": "Allow agents to take control", "zh-CN": "允许智能体接管控制" },
  "agents.state": { "en-US": "Gateway", "zh-CN": "网关" },
  "agents.running": { "en-US": "listening at {url}", "zh-CN": "正在监听 {url}" },
  "agents.stopped": { "en-US": "off", "zh-CN": "已关闭" },
  "agents.tools": { "en-US": "Tools", "zh-CN": "工具" },
  "agents.folder": { "en-US": "Transfer folder", "zh-CN": "传输文件夹" },
  "agents.folderUnknown": { "en-US": "not known yet", "zh-CN": "暂未知晓" },
  "agents.snippetStdio": { "en-US": "Client setup (standard input)", "zh-CN": "客户端配置（标准输入）" },
  "agents.snippetHttp": { "en-US": "Client setup (HTTP, token hidden)", "zh-CN": "客户端配置（HTTP，令牌已隐藏）" },
  "agents.copy": { "en-US": "Copy", "zh-CN": "复制" },
  "agents.copied": { "en-US": "Copied to the clipboard", "zh-CN": "已复制到剪贴板" },
  "agents.auditTitle": { "en-US": "Recent agent actions", "zh-CN": "最近的智能体操作" },
  "agents.auditRefresh": { "en-US": "Refresh", "zh-CN": "刷新" },
  "agents.auditEmpty": { "en-US": "No agent has acted yet", "zh-CN": "暂无智能体操作" },

  // Settings: what this device as a host lets agents do.
  "agents.accessTitle": { "en-US": "Terminal and AI agents on this host", "zh-CN": "本机的终端与 AI 智能体" },
  "agents.accessNote": {
    "en-US": "What controllers of this device, and the agents they run, may do here.",
    "zh-CN": "控制本机的设备及其运行的智能体在本机上可以做什么。",
  },
  "agents.allowRemoteTerminal": { "en-US": "Allow remote terminal", "zh-CN": "允许远程终端" },
  "agents.mcpAllowed": { "en-US": "Allow AI agents (MCP)", "zh-CN": "允许 AI 智能体（MCP）" },
  "agents.mcpAllowScreenCapture": { "en-US": "Agents may capture the screen", "zh-CN": "智能体可截取屏幕" },
  "agents.mcpAllowGuiInput": { "en-US": "Agents may use pointer and keyboard", "zh-CN": "智能体可使用鼠标和键盘" },
  "agents.mcpAllowTerminalExec": { "en-US": "Agents may run commands", "zh-CN": "智能体可执行命令" },
  "agents.mcpAllowFileRead": { "en-US": "Agents may read files", "zh-CN": "智能体可读取文件" },
  "agents.mcpAllowFileWrite": { "en-US": "Agents may write files", "zh-CN": "智能体可写入文件" },
};
