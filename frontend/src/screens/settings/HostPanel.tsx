// This device as a host: the hosting switch, the security PIN, the dynamic code, manual
// approval and the hosting preferences.
import { useEffect, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { errorText } from "../../native/errors";
import { useAppState } from "../shared/context";
import {
  removePin,
  rotateToken,
  savePin,
  setHostPreference,
  setHosting,
  setSecurityOption,
  type Outcome,
} from "./hostActions";
import { hostingHeadline, hostingPhase, isHosting, readHostStatus, type HostingPhase, type HostPreferences, type HostStatus } from "../shared/hostModel";
import { showOutcome } from "./outcome";

const PREFERENCES: [keyof HostPreferences, string][] = [
  ["rememberHostingState", "settings.prefRememberHosting"],
  ["launchAtLogin", "settings.prefLaunchAtLogin"],
  ["closeToTray", "settings.prefCloseToTray"],
  ["silentAutostart", "settings.prefSilentAutostart"],
];

/// What the line under the hosting switch says while hosting is not listening.
const PHASE_NOTES: Record<HostingPhase, string> = {
  "waits-for-screen": "settings.hostingWaitsNote",
  stopped: "settings.hostingOffNote",
  "no-port": "settings.hostingNoPortNote",
  waiting: "settings.hostingOffNote",
  controlled: "settings.hostingOffNote",
};

/// What the host card says about its files (each line a key and its text), nothing when none.
function FileNotices(props: { testId: string; lines: [string, string][] }) {
  if (props.lines.length === 0) return null;
  return (
    <div class="settings-reset" role="status" data-testid={props.testId}>
      {props.lines.map(([key, text]) => (
        <p key={key} class="error">
          {text}
        </p>
      ))}
    </div>
  );
}

/// A switch; `note` says, under its label, why it cannot be changed now.
export function Switch(props: {
  testId: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  note?: string | null;
  onChange: (on: boolean) => void;
}) {
  const noteId = props.note ? `${props.testId}-note` : undefined;
  return (
    <label class={props.note ? "switch unavailable" : "switch"}>
      <input
        type="checkbox"
        role="switch"
        data-testid={props.testId}
        checked={props.checked}
        disabled={props.disabled}
        aria-describedby={noteId}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
      />
      <span>
        {props.label}
        {props.note && (
          <span class="switch-note" id={noteId} data-testid={noteId}>
            {props.note}
          </span>
        )}
      </span>
    </label>
  );
}

export function HostPanel() {
  const [state, store] = useAppState();
  const status = readHostStatus(state.hostStatus);
  const [busy, setBusy] = useState(false);
  // Why hosting could not be turned on, kept on the card until the next try: the toast
  // fades, and the card alone would invite the same click that just failed.
  const [refusal, setRefusal] = useState<string | null>(null);
  const t = store.t.bind(store);

  const run = async (work: Promise<Outcome>, doneKey?: string) => {
    setBusy(true);
    try {
      return showOutcome(store, await work, doneKey);
    } finally {
      setBusy(false);
    }
  };

  if (!status) return <section class="settings-card" aria-busy="true" />;
  if (!status.supported) {
    return (
      <section class="settings-card">
        <h2>{t("settings.hostTitle")}</h2>
        <p>{t("settings.hostUnsupported")}</p>
      </section>
    );
  }
  const hosting = isHosting(status);
  const phase = hostingPhase(status);
  const headline = hostingHeadline(status);
  const turnHosting = (on: boolean) => {
    setRefusal(null);
    return run(
      setHosting(commands, status, on).then((outcome) => {
        if (on && !outcome.ok) setRefusal(outcome.key ? t(outcome.key) : errorText(outcome.error, state.language));
        return outcome;
      }),
    );
  };
  const resume = () => turnHosting(true);
  return (
    <>
      <section class="settings-card" data-testid="settings-host" data-phase={phase}>
        <h2 data-testid="settings-host-headline">{t(headline.key, headline.params)}</h2>
        <Switch
          testId="settings-hosting"
          label={t("settings.hostingLabel")}
          checked={hosting}
          disabled={busy}
          onChange={(on) => turnHosting(on)}
        />
        {refusal && !hosting ? (
          <p class="error" role="alert" data-testid="settings-hosting-refusal">
            {refusal}
          </p>
        ) : (
          <p class="settings-note" data-testid="settings-hosting-state">
            {hosting ? t("settings.hostingOn", { port: status.port }) : t(PHASE_NOTES[phase])}
          </p>
        )}
        {phase === "waits-for-screen" && (
          <button type="button" class="primary" data-testid="settings-hosting-resume" disabled={busy} onClick={resume}>
            {t("settings.hostingResume")}
          </button>
        )}
        <p class="settings-note">
          {t("settings.hostId")}: <span class="mono">{status.hostId}</span>
        </p>
        <FileNotices
          testId="settings-host-reset"
          lines={status.settingsReset.map((reset) => [
            reset.keptAs,
            t("settings.settingsReset", { file: reset.file, keptAs: reset.keptAs }),
          ])}
        />
        <FileNotices
          testId="settings-host-unsaved"
          lines={status.unsavedRevocations.map((r) => [
            r.controllerId,
            t("settings.revocationUnsaved", { name: r.controllerName, file: r.file, cause: r.cause }),
          ])}
        />
      </section>
      <PinCard status={status} />
      <section class="settings-card">
        <h2>{t("settings.tokenTitle")}</h2>
        <Switch
          testId="settings-token-enabled"
          label={t("settings.tokenEnable")}
          checked={status.dynamicTokenEnabled}
          disabled={busy}
          onChange={(on) => run(setSecurityOption(commands, "dynamicTokenEnabled", on))}
        />
        {status.dynamicTokenEnabled && <TokenRow status={status} onRotate={() => run(rotateToken(commands))} />}
        <Switch
          testId="settings-manual-approval"
          label={t("settings.manualApproval")}
          checked={status.manualApprovalEnabled}
          disabled={busy}
          onChange={(on) => run(setSecurityOption(commands, "manualApprovalEnabled", on))}
        />
      </section>
      <section class="settings-card">
        <h2>{t("settings.hostPrefsTitle")}</h2>
        {PREFERENCES.map(([key, label]) => (
          <Switch
            key={key}
            testId={`settings-pref-${key}`}
            label={t(label)}
            checked={status.preferences[key]}
            disabled={busy}
            onChange={(on) => run(setHostPreference(commands, key, on))}
          />
        ))}
      </section>
    </>
  );
}

function PinCard({ status }: { status: HostStatus }) {
  const [, store] = useAppState();
  const [pin, setPin] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const t = store.t.bind(store);

  const apply = async (work: Promise<Outcome>, doneKey: string) => {
    setBusy(true);
    const outcome = await work;
    setBusy(false);
    // A refused PIN is explained next to the field; the field keeps what was typed.
    if (!outcome.ok && outcome.key) {
      setProblem(t(outcome.key));
      return;
    }
    setProblem(null);
    if (showOutcome(store, outcome, doneKey)) setPin("");
  };

  return (
    <section class="settings-card">
      <h2>{t("settings.pinTitle")}</h2>
      <p class="settings-note" data-testid="settings-pin-state">
        {status.hasStaticPin ? t("settings.pinSet") : t("settings.pinNotSet")}
      </p>
      <form
        class="settings-row"
        onSubmit={(e) => {
          e.preventDefault();
          void apply(savePin(commands, pin), "settings.pinSaved");
        }}
      >
        <input
          type="password"
          autocomplete="new-password"
          data-testid="settings-pin-input"
          class="wide-input"
          placeholder={t("settings.pinPlaceholder")}
          value={pin}
          maxLength={128}
          onInput={(e) => setPin(e.currentTarget.value)}
        />
        <button type="submit" data-testid="settings-pin-save" disabled={busy}>
          {t("settings.pinSave")}
        </button>
        {status.hasStaticPin && (
          <button type="button" data-testid="settings-pin-remove" disabled={busy} onClick={() => apply(removePin(commands), "settings.pinRemoved")}>
            {t("settings.pinRemove")}
          </button>
        )}
      </form>
      {problem && (
        <p class="error" role="alert" data-testid="settings-pin-problem">
          {problem}
        </p>
      )}
    </section>
  );
}

function TokenRow({ status, onRotate }: { status: HostStatus; onRotate: () => void }) {
  const [, store] = useAppState();
  const [shown, setShown] = useState(false);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!shown) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [shown]);
  const t = store.t.bind(store);
  const secs = Math.max(0, Math.ceil((status.dynamicTokenExpiresAtMs - now) / 1000));
  return (
    <div class="settings-row">
      {shown ? (
        status.dynamicToken ? (
          <span class="token" data-testid="settings-token">
            <span class="mono">{status.dynamicToken}</span> <span class="settings-note">{t("settings.tokenExpires", { sec: secs })}</span>
          </span>
        ) : (
          <span class="settings-note">{t("settings.tokenNone")}</span>
        )
      ) : null}
      <button type="button" data-testid="settings-token-show" onClick={() => setShown(!shown)}>
        {shown ? t("settings.tokenHide") : t("settings.tokenShow")}
      </button>
      <button type="button" data-testid="settings-token-rotate" onClick={onRotate}>
        {t("settings.tokenRotate")}
      </button>
    </div>
  );
}
