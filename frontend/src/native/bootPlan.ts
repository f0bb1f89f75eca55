// What the boot script does with the boot descriptor: a hot bundle only when the
// descriptor is active and names its base and entry, else the built-in bundle.

export interface HotUiBootDescriptor {
  active: boolean;
  version: string;
  nativeVersion: string;
  baseUrl: string;
  entryJs: string;
  cssFiles: string[];
}

export interface HotUiPlan {
  version: string;
  entry: string;
  styles: string[];
}

export function hotUiPlan(descriptor: HotUiBootDescriptor | null | undefined): HotUiPlan | null {
  if (!descriptor || !descriptor.active || !descriptor.baseUrl || !descriptor.entryJs) return null;
  const base = descriptor.baseUrl.endsWith("/") ? descriptor.baseUrl.slice(0, -1) : descriptor.baseUrl;
  const join = (path: string) => `${base}/${path.replace(/^\//, "")}`;
  return {
    version: descriptor.version,
    entry: join(descriptor.entryJs),
    styles: (descriptor.cssFiles ?? []).map(join),
  };
}
