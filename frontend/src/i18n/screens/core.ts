// Interface texts of these screens, in both interface languages.
import type { Texts } from "../catalog";

export const TEXTS: Record<string, Texts> = {
  "nav.devices": { "en-US": "Devices", "zh-CN": "设备" },
  "nav.wall": { "en-US": "Wall", "zh-CN": "屏幕墙" },
  "nav.stage": { "en-US": "Screen", "zh-CN": "远程画面" },
  "nav.apps": { "en-US": "Apps", "zh-CN": "应用" },
  "nav.transfer": { "en-US": "Files", "zh-CN": "文件" },
  "nav.terminal": { "en-US": "Terminal", "zh-CN": "终端" },
  "nav.settings": { "en-US": "Settings", "zh-CN": "设置" },
};
