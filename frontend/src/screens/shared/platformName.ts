// The platform a host states (its LAN beacon, the account's directory) as people call the
// system. This program's hosts state "ios" on every system: it is the app's own tag, which
// peers read as the phone rules, not the machine's system (the host's name carries that,
// "box (Linux 6.1.0)"), so it is shown as the app it names. A token no rule knows comes
// from another machine and is shown as it came, as text.
const SYSTEMS: Record<string, string> = {
  macos: "macOS",
  windows: "Windows",
  linux: "Linux",
  android: "Android",
  harmonyos: "HarmonyOS",
  ohos: "OpenHarmony",
  openharmony: "OpenHarmony",
};
const APP_TAGS: ReadonlySet<string> = new Set(["ios", "ipados"]);

/// `platform` for people; `appName` is what the app's own tag is shown as.
export function platformName(platform: string, appName: string): string {
  const token = platform.trim().toLowerCase();
  if (APP_TAGS.has(token)) return appName;
  return SYSTEMS[token] ?? platform;
}
