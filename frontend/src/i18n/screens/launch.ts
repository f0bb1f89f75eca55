// Texts of the page when it has no session of the running program.
import type { Texts } from "../languages";

export const TEXTS: Record<string, Texts> = {
  "launch.used.title": { "en-US": "This address was already used", "zh-CN": "此地址已被使用" },
  "launch.used.detail": {
    "en-US": "Each address the program prints opens its page once, within 60 seconds. This one has opened a page already.",
    "zh-CN": "程序打印的每个地址只能在 60 秒内打开一次页面。此地址已经打开过页面。",
  },
  "launch.expired.title": { "en-US": "This address has expired", "zh-CN": "此地址已过期" },
  "launch.expired.detail": {
    "en-US": "Each address the program prints opens its page once, within 60 seconds. This one is older.",
    "zh-CN": "程序打印的每个地址只能在 60 秒内打开一次页面。此地址已超过时限。",
  },
  "launch.unknown.title": {
    "en-US": "This address is not from the running program",
    "zh-CN": "此地址不属于正在运行的程序",
  },
  "launch.unknown.detail": {
    "en-US": "It comes from an earlier run of the program, or it was mistyped.",
    "zh-CN": "它来自程序之前的一次运行，或者输入有误。",
  },
  "launch.earlierRun.title": {
    "en-US": "This page belongs to an earlier run of the program",
    "zh-CN": "此页面属于程序之前的一次运行",
  },
  "launch.earlierRun.detail": {
    "en-US": "The program has been restarted since this page was opened.",
    "zh-CN": "打开此页面之后，程序已经重新启动。",
  },
  "launch.stopped.title": {
    "en-US": "The program of this page has stopped",
    "zh-CN": "此页面所属的程序已停止运行",
  },
  "launch.stopped.detail": {
    "en-US": "Nothing answers at this page's address any more: the program was stopped or ended.",
    "zh-CN": "此页面的地址已无响应：程序已被停止或已退出。",
  },
  "launch.noAddress.title": {
    "en-US": "This page was not opened from the program's address",
    "zh-CN": "此页面不是从程序给出的地址打开的",
  },
  "launch.noAddress.detail": {
    "en-US": "The page works only when opened from the address the program prints.",
    "zh-CN": "只有从程序打印的地址打开，此页面才能工作。",
  },
  "launch.newAddress": {
    "en-US": "To get a new address, run this command in a terminal:",
    "zh-CN": "要获取新地址，请在终端中运行以下命令：",
  },
  "launch.newAddressAfter": {
    "en-US": "The running program prints a new address and opens it in your browser; if the program is not running, this starts it.",
    "zh-CN": "正在运行的程序会打印一个新地址并在浏览器中打开它；如果程序没有运行，此命令会启动它。",
  },
};
