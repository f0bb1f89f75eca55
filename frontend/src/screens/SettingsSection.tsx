// The settings in four sections, one shown at a time: this device as a host, the
// connections (relays, private cloud), the account, and about (interface, announcements,
// feedback, diagnostics). The host status, the desktop
// permissions, the account and the private cloud are re-read every 2.5 s (every 0.75 s while
// a permission the system has is still missing), and at once when the window gets the focus
// or the page becomes visible.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { commands } from "../native/commands";
import { AccountPanel } from "./account/AccountPanel";
import { PrivateCloudPanel, RelaysPanel } from "./account/CloudPanels";
import { AnnouncementsPanel, FeedbackPanel } from "./account/ServicePanels";
import type { AccountFlow } from "./shared/accountFlow";
import { useAccountFlow } from "./account/useAccountFlow";
import { useAppState } from "./shared/context";
import { SETTINGS_PARTS, type AppStore } from "./shared/store";
import { AboutCard, DiagnosticsPanel, InterfacePanel, PermissionsPanel } from "./settings/DevicePanels";
import { HostPanel } from "./settings/HostPanel";
import { AgentAccessCard, AgentsCard } from "./settings/AgentsCards";
import { readPermissions } from "./shared/hostModel";
import { RefreshLoop, settingsRefreshPeriod, type PermissionState } from "./shared/refreshLoop";
import { Toasts } from "./shared/Toasts";
import { TrustPanel } from "./settings/TrustPanel";
import "./settings/settings.css";

function useSettingsRefresh(store: AppStore, account: AccountFlow): [PermissionState | null, (p: PermissionState | null) => void] {
  const [permissions, setPermissions] = useState<PermissionState | null>(null);
  const latest = useRef<PermissionState | null>(null);
  const loop = useMemo(
    () =>
      new RefreshLoop(
        async () => {
          // Each read stands alone: one failing leaves the other's answer shown.
          const [perms, status] = await Promise.allSettled([
            commands.get_desktop_permissions(),
            commands.get_agent_host_status(),
            account.refreshAccountAndPrivateCloud(),
          ]);
          if (perms.status === "fulfilled") {
            latest.current = readPermissions(perms.value);
            setPermissions(latest.current);
          }
          if (status.status === "fulfilled" && status.value && typeof status.value === "object") {
            store.set({ hostStatus: status.value as Record<string, unknown> });
          }
        },
        () => settingsRefreshPeriod(latest.current),
      ),
    [store, account],
  );
  useEffect(() => {
    loop.start();
    const onFocus = () => loop.kick();
    const onVisible = () => document.visibilityState === "visible" && loop.kick();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      loop.stop();
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [loop]);
  const show = (p: PermissionState | null) => {
    latest.current = p;
    setPermissions(p);
    loop.kick();
  };
  return [permissions, show];
}

export function SettingsSection() {
  const [state, store] = useAppState();
  const account = useAccountFlow(store);
  const [permissions, showPermissions] = useSettingsRefresh(store, account);
  const shown = state.settingsPart;
  const whole = state.view.view === "settings";
  const t = store.t.bind(store);
  const body = (
    <section class="section settings" data-testid="section-settings" aria-label={t("settings.title")}>
      {whole && <h1>{t("settings.title")}</h1>}
      <nav class="settings-tabs" role="tablist" aria-label={t("settings.title")}>
        {SETTINGS_PARTS.map((part) => (
          <button
            type="button"
            role="tab"
            key={part}
            id={`settings-tab-${part}`}
            data-testid={`settings-tab-${part}`}
            aria-selected={shown === part}
            aria-controls="settings-panel"
            onClick={() => store.set({ settingsPart: part })}
          >
            {t(`settings.section.${part}`)}
          </button>
        ))}
      </nav>
      <div class="settings-panel" id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${shown}`} data-testid={`settings-section-${shown}`}>
        {shown === "host" && (
          <>
            <HostPanel />
            <AgentAccessCard />
            <TrustPanel />
            <PermissionsPanel permissions={permissions} onChanged={showPermissions} />
          </>
        )}
        {shown === "connections" && (
          <>
            <RelaysPanel account={account} />
            <PrivateCloudPanel account={account} />
            <AgentsCard />
          </>
        )}
        {shown === "account" && <AccountPanel account={account} />}
        {shown === "about" && (
          <>
            <AboutCard />
            <InterfacePanel />
            <AnnouncementsPanel />
            <FeedbackPanel />
            <DiagnosticsPanel />
          </>
        )}
      </div>
    </section>
  );
  return whole ? (
    <div class="settings-window">
      {body}
      <Toasts />
    </div>
  ) : (
    body
  );
}
