// Interface texts of these screens, in both interface languages.
import type { Texts } from "../languages";

export const TEXTS: Record<string, Texts> = {
  "nav.devices": { "en-US": "Devices", "zh-CN": "设备" },
  "nav.wall": { "en-US": "Wall", "zh-CN": "屏幕墙" },
  "nav.stage": { "en-US": "Screen", "zh-CN": "远程画面" },
  "nav.apps": { "en-US": "Apps", "zh-CN": "应用" },
  "nav.transfer": { "en-US": "Files", "zh-CN": "文件" },
  "nav.terminal": { "en-US": "Terminal", "zh-CN": "终端" },
  "nav.settings": { "en-US": "Settings", "zh-CN": "设置" },
  "tavo.harmonyMobileAssistHint": {
    "en-US": "HarmonyOS phones are shown for view-only assistance",
    "zh-CN": "鸿蒙手机仅支持查看协助",
  },
  "connect.pinTitle": { "en-US": "Security PIN for {host}", "zh-CN": "{host} 的安全密码" },
  "connect.pinHint": {
    "en-US": "Enter the host's security PIN or its 5-minute dynamic code",
    "zh-CN": "请输入被控端的安全密码或 5 分钟动态码",
  },
  "connect.pinLabel": { "en-US": "Security PIN", "zh-CN": "安全密码" },
  "connect.trustDevice": { "en-US": "Trust this device from now on", "zh-CN": "以后信任此设备" },
  "connect.countdown": { "en-US": "{sec}s left", "zh-CN": "剩余 {sec} 秒" },
  "connect.confirm": { "en-US": "Connect", "zh-CN": "连接" },
  "connect.cancel": { "en-US": "Cancel", "zh-CN": "取消" },
  "connect.launchTitle": { "en-US": "Open this app on a remote host?", "zh-CN": "在远程主机上打开此应用？" },
  "connect.launchHost": { "en-US": "Host", "zh-CN": "主机" },
  "connect.launchAddr": { "en-US": "Address", "zh-CN": "地址" },
  "connect.launchPackage": { "en-US": "Package", "zh-CN": "应用包" },
  "connect.launchNoAddr": { "en-US": "found by its device id", "zh-CN": "按设备 ID 查找" },
  "connect.launchConfirm": { "en-US": "Connect and open", "zh-CN": "连接并打开" },
  "connect.launchDecline": { "en-US": "Not now", "zh-CN": "暂不" },
};
