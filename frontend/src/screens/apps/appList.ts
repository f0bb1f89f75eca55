// Which targets have apps to show, and the quick-launch list read from `list_remote_apps`.
import { asObject, asText, readRecords, type FieldTable } from "../../native/values";
import { isLiveStatus, type ConnectedHost, type RemoteTarget } from "../shared/types";

export const QUICK_LAUNCH_COUNT = 16;

export interface AppEntry {
  packageName: string;
  label: string;
  versionName: string;
  /// A "data:" image URL from the host, or null.
  iconDataUrl: string | null;
}

const APP_ENTRY = {
  packageName: ["text", "package_name"],
  label: (o) => asText(o.label) || asText(o.package_name),
  versionName: ["text", "version_name"],
  iconDataUrl: (o) => {
    const icon = asText(o.icon_data_url);
    return icon.startsWith("data:image/") ? icon : null;
  },
} as const satisfies FieldTable;

/// The first 16 apps of the answer that name a package.
export const quickLaunchApps = (answer: unknown): AppEntry[] =>
  readRecords(answer, APP_ENTRY, (app) => app.packageName !== "").slice(0, QUICK_LAUNCH_COUNT);

export const nodeKindOf = (target: RemoteTarget): string => asText(target.capabilities.node_kind);

/// What the apps section can do for a target: list its apps (an Android device or hosted
/// virtual phone, connected and online), start it (a hosted virtual phone that is offline
/// on a connected host and can be started), or nothing.
export type AppsMode = "list" | "start" | "offline" | "unsupported";

export function appsMode(host: ConnectedHost, target: RemoteTarget): AppsMode {
  const kind = nodeKindOf(target);
  if (kind !== "android_device" && kind !== "tavo_vm_instance") return "unsupported";
  if (!host.connected) return "offline";
  if (isLiveStatus(target.status)) return "list";
  const android = asObject(target.capabilities.android);
  return kind === "tavo_vm_instance" && android.supports_vm_lifecycle === true ? "start" : "offline";
}
