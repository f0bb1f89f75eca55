// The device's own pages: system permissions, the program, the interface preferences and
// diagnostics.
import { useEffect, useState } from "preact/hooks";
import { LANGUAGES, type Language } from "../../i18n/catalog";
import { commands } from "../../native/commands";
import type { Theme } from "../../native/windowView";
import { useAppState } from "../shared/context";
import { readIdentity, type Identity } from "../shared/identity";
import { requestPermission, type DesktopPermissionKind } from "./hostActions";
import { readLogSnapshot, readPermissions, type LogSnapshot } from "../shared/hostModel";
import { showOutcome } from "./outcome";
import { changeLanguage, changeTheme, type PreferenceTarget } from "./preferences";
import type { PermissionState } from "../shared/refreshLoop";

const LANGUAGE_NAMES: Record<Language, string> = { "en-US": "English", "zh-CN": "简体中文" };

export function PermissionsPanel(props: { permissions: PermissionState | null; onChanged: (p: PermissionState | null) => void }) {
  const [, store] = useAppState();
  const t = store.t.bind(store);
  const { permissions } = props;
  const request = async (kind: DesktopPermissionKind) => {
    const outcome = await requestPermission(commands, kind);
    if (showOutcome(store, outcome) && outcome.ok) props.onChanged(readPermissions(outcome.value));
  };
  const rows: [DesktopPermissionKind, string, boolean][] = permissions
    ? [
        ["screen_capture", "settings.permScreenCapture", permissions.screenCaptureGranted],
        ["input_control", "settings.permInputControl", permissions.inputControlGranted],
      ]
    : [];
  return (
    <section class="settings-card" data-testid="settings-permissions">
      <h2>{t("settings.permissionsTitle")}</h2>
      {permissions && !permissions.supported ? (
        <p class="settings-note">{t("settings.permissionsNotNeeded")}</p>
      ) : (
        rows.map(([kind, label, granted]) => (
          <div class="settings-row" key={kind}>
            <span>{t(label)}</span>
            <span class="settings-note">{granted ? t("settings.permGranted") : t("settings.permMissing")}</span>
            {!granted && (
              <button type="button" onClick={() => request(kind)}>
                {t("settings.permRequest")}
              </button>
            )}
          </div>
        ))
      )}
    </section>
  );
}

/// The program: its name, version and identifier as the native side answers them.
export function AboutCard() {
  const [, store] = useAppState();
  const [identity, setIdentity] = useState<Identity | null>(null);
  useEffect(() => {
    readIdentity().then(setIdentity, () => undefined);
  }, []);
  return (
    <section class="settings-card" data-testid="settings-about">
      <h2>{identity?.name ?? "TaVo Remote"}</h2>
      {identity && (
        <p class="settings-note">
          {store.t("settings.aboutVersion", { version: identity.version })} · <span class="mono">{identity.identifier}</span>
        </p>
      )}
    </section>
  );
}

export function InterfacePanel() {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const target: PreferenceTarget = {
    commands,
    storage: localStorage,
    apply: (change) => store.set(change),
    isMainWindow: state.view.view === "main",
  };
  return (
    <section class="settings-card" data-testid="settings-interface">
      <h2>{t("settings.interfaceTitle")}</h2>
      <label class="settings-row">
        <span>{t("settings.language")}</span>
        <select
          data-testid="settings-language"
          value={state.language}
          onChange={(e) => changeLanguage(e.currentTarget.value as Language, target)}
        >
          {LANGUAGES.map((language) => (
            <option key={language} value={language}>
              {LANGUAGE_NAMES[language]}
            </option>
          ))}
        </select>
      </label>
      <label class="settings-row">
        <span>{t("settings.theme")}</span>
        <select data-testid="settings-theme" value={state.theme} onChange={(e) => changeTheme(e.currentTarget.value as Theme, target)}>
          <option value="light">{t("settings.themeLight")}</option>
          <option value="dark">{t("settings.themeDark")}</option>
        </select>
      </label>
    </section>
  );
}

export function DiagnosticsPanel() {
  const [, store] = useAppState();
  const t = store.t.bind(store);
  const [warnOnly, setWarnOnly] = useState(false);
  const [snapshot, setSnapshot] = useState<LogSnapshot | null>(null);
  const show = async (alertsOnly = warnOnly) => {
    try {
      setSnapshot(readLogSnapshot(await commands.get_diagnostic_log_snapshot({ warnOnly: alertsOnly })));
    } catch (error) {
      store.toastError(error);
    }
  };
  const clear = async () => {
    try {
      await commands.clear_diagnostic_logs();
      store.toastKey("settings.diagCleared");
      if (snapshot) await show();
    } catch (error) {
      store.toastError(error);
    }
  };
  return (
    <section class="settings-card" data-testid="settings-diagnostics">
      <h2>{t("settings.diagnosticsTitle")}</h2>
      <div class="settings-row">
        <button type="button" data-testid="settings-diag-show" onClick={() => show()}>
          {t("settings.diagShow")}
        </button>
        <label class="switch">
          <input
            type="checkbox"
            checked={warnOnly}
            onChange={(e) => {
              setWarnOnly(e.currentTarget.checked);
              if (snapshot) void show(e.currentTarget.checked);
            }}
          />
          <span>{t("settings.diagWarnOnly")}</span>
        </label>
        <button type="button" data-testid="settings-diag-clear" onClick={clear}>
          {t("settings.diagClear")}
        </button>
      </div>
      {snapshot && (
        <>
          <p class="settings-note">
            {t("settings.diagSummary", { lines: snapshot.totalLines, alerts: snapshot.warnErrorCount, file: snapshot.filePath })}
          </p>
          <pre class="settings-log" data-testid="settings-diag-log">
            {snapshot.text}
          </pre>
        </>
      )}
    </section>
  );
}
