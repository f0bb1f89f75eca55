// Which targets have apps to show, and the quick-launch list read from `list_remote_apps`.
import { asArray, asObject, asText, isLiveStatus, type ConnectedHost, type RemoteTarget } from "../shared/types";

export const QUICK_LAUNCH_COUNT = 16;

export interface AppEntry {
  packageName: string;
  label: string;
  versionName: string;
  /// A "data:" image URL from the host, or null.
  iconDataUrl: string | null;
}

/// The first 16 apps of the answer that name a package.
export function quickLaunchApps(answer: unknown): AppEntry[] {
  const apps: AppEntry[] = [];
  for (const raw of asArray(answer)) {
    if (apps.length === QUICK_LAUNCH_COUNT) break;
    const o = asObject(raw);
    const packageName = asText(o.package_name);
    if (!packageName) continue;
    const icon = asText(o.icon_data_url);
    apps.push({
      packageName,
      label: asText(o.label) || packageName,
      versionName: asText(o.version_name),
      iconDataUrl: icon.startsWith("data:image/") ? icon : null,
    });
  }
  return apps;
}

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
