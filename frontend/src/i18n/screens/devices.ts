// Interface texts of these screens, in both interface languages.
import type { Texts } from "../languages";

export const TEXTS: Record<string, Texts> = {
  "devices.connectTitle": { "en-US": "Connect by address", "zh-CN": "按地址连接" },
  "devices.addrLabel": { "en-US": "Address", "zh-CN": "地址" },
  "devices.addrPlaceholder": { "en-US": "e.g. 192.168.1.20:17582", "zh-CN": "例如 192.168.1.20:17582" },
  "devices.pinLabel": { "en-US": "Security PIN (optional)", "zh-CN": "安全密码（可选）" },
  "devices.connect": { "en-US": "Connect", "zh-CN": "连接" },
  "devices.connecting": { "en-US": "Connecting to {addr}…", "zh-CN": "正在连接 {addr}…" },
  "devices.joinedLiveSession": {
    "en-US": "Joined the session already open to {name}: no PIN was checked. A PIN typed here is not saved until the host accepts it.",
    "zh-CN": "已加入与 {name} 已打开的会话：未校验安全密码。此处输入的密码在主机接受之前不会保存。",
  },
  "devices.lanTitle": { "en-US": "On this network", "zh-CN": "局域网设备" },
  "devices.scan": { "en-US": "Scan", "zh-CN": "扫描" },
  "devices.scanning": { "en-US": "Looking for hosts…", "zh-CN": "正在查找主机…" },
  "devices.lanEmpty": { "en-US": "No host answered on this network", "zh-CN": "局域网内没有主机应答" },
  "devices.needsPin": { "en-US": "security PIN required", "zh-CN": "需要安全密码" },
  // This program's hosts state the app's platform tag on every system; the system itself is
  // in the host's name.
  "devices.platformApp": { "en-US": "TaVo Remote app", "zh-CN": "TaVo 远程 App" },
  "devices.targets": { "en-US": "{running}/{count} running", "zh-CN": "{running}/{count} 运行中" },
  "devices.savedTitle": { "en-US": "Saved hosts", "zh-CN": "已保存的主机" },
  "devices.savedEmpty": { "en-US": "No saved host yet", "zh-CN": "暂无已保存的主机" },
  "devices.remove": { "en-US": "Remove", "zh-CN": "移除" },
  "devices.removeAsk": {
    "en-US": "Remove {name} from the saved hosts? Its saved PIN and the host key this device trusts for it are forgotten.",
    "zh-CN": "要从已保存的主机中移除 {name} 吗？其已保存的密码及本机为其信任的主机密钥将被清除。",
  },
  "devices.removeKeep": { "en-US": "Keep", "zh-CN": "保留" },
  "devices.pinSaved": { "en-US": "security PIN saved", "zh-CN": "已保存安全密码" },
  "devices.connectedTitle": { "en-US": "Connected", "zh-CN": "已连接" },
  "devices.connectedEmpty": { "en-US": "No host connected", "zh-CN": "暂无已连接的主机" },
  "devices.open": { "en-US": "Open", "zh-CN": "打开" },
  "devices.disconnect": { "en-US": "Disconnect", "zh-CN": "断开" },
  "devices.reconnecting": { "en-US": "Reconnecting to {host}…", "zh-CN": "正在重新连接 {host}…" },
};
