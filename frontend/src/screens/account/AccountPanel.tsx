// The account in the settings: the account card (with the cloud's reason when the session
// is not in force, as text), sign-in by password, single sign-on and the desktop QR code,
// and, once signed in, signing in a computer by its code. Every text from the cloud or a
// device is shown as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { invokeCommand } from "../../native/commands";
import { cloudStateKey, type TrustMode } from "../../native/cloud";
import { errorText } from "../../native/errors";
import { useAppState, useStore } from "../shared/context";
import { readHostStatus } from "../shared/hostModel";
import type { AccountFlow } from "../shared/accountFlow";
import { QrLinkNote } from "./QrLinkNote";
import { DECODE_SCAN_MS, DETECTOR_SCAN_MS, bytesToBase64, scanFrameSize } from "./qrFrame";
import { PasswordChangeForm, PasswordReset, ProfileForm } from "./ServicePanels";
import { TextField } from "./TextField";

export function AccountPanel({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const view = state.account;
  const accountReset = readHostStatus(state.hostStatus)?.accountFileReset ?? null;
  return (
    <section class="settings-card" data-testid="account-card">
      <h2>{t("account.title")}</h2>
      {view?.signedIn ? (
        <>
          <p>
            <span class="host-name" data-testid="account-name">
              {view.displayName ?? view.email ?? ""}
            </span>{" "}
            <span class="muted" data-testid="account-email">
              {view.email ?? ""}
            </span>
          </p>
          {view.cloudUrl && (
            <p class="settings-note" data-testid="account-cloud">
              {t("account.cloud")}: {view.cloudUrl} · {t(cloudStateKey(view))}
            </p>
          )}
          {view.cloudError && (
            <p class="settings-note" role="status" data-testid="account-cloud-error">
              {view.cloudError}
            </p>
          )}
          <p class="settings-note" data-testid="account-trust">
            {view.trustMode === "temporary" ? t("account.trustTemporary", { mins: Math.max(1, view.tempIdleTimeoutMins) }) : t("account.trustTrusted")}
          </p>
          <div class="settings-row">
            <button type="button" data-testid="account-sign-out" onClick={() => void account.signOut()}>
              {t("account.signOut")}
            </button>
          </div>
          <ProfileForm key={`${view.displayName ?? ""}\n${view.avatar ?? ""}`} />
          <PasswordChangeForm />
          <ScanDesktop account={account} />
        </>
      ) : (
        <>
          {view && <p class="settings-note">{t("account.signedOut")}</p>}
          {accountReset && (
            <p class="settings-note" role="status" data-testid="account-file-reset">
              {t("account.fileResetSignedOut", { file: accountReset.file, keptAs: accountReset.keptAs })}
            </p>
          )}
          <QrLinkNote signedIn={false} />
          <SignInForm account={account} />
        </>
      )}
      <SignInWaitView account={account} />
    </section>
  );
}

function SignInForm({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [cloudUrl, setCloudUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      await account.signInWithPassword({ email, password, cloudUrl });
    } finally {
      // The password was sent once; the form keeps no copy.
      setPassword("");
      setBusy(false);
    }
  };
  const form = (
    <form class="settings-form" data-testid="sign-in-form" onSubmit={submit}>
      <TextField label={t("account.email")} testId="sign-in-email" type="email" value={email} autocomplete="username" onValue={setEmail} />
      <TextField label={t("account.password")} testId="sign-in-password" type="password" value={password} autocomplete="current-password" onValue={setPassword} />
      <TextField label={t("account.cloudUrl")} testId="sign-in-cloud" value={cloudUrl} onValue={setCloudUrl} />
      <div class="settings-row">
        <button type="submit" data-testid="sign-in-submit" disabled={busy || !email.trim() || !password}>
          {t("account.signIn")}
        </button>
        <button type="button" data-testid="sign-in-sso" disabled={busy} onClick={() => void account.startSignIn("sso", { cloudUrl })}>
          {t("account.sso")}
        </button>
        {!state.isPhone && (
          <button type="button" data-testid="sign-in-qr" disabled={busy} onClick={() => void account.startSignIn("desktop-qr", { cloudUrl })}>
            {t("account.desktopQr")}
          </button>
        )}
      </div>
    </form>
  );
  return (
    <>
      {form}
      <PasswordReset email={email} cloudUrl={cloudUrl} />
    </>
  );
}

function SignInWaitView({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const wait = state.signInWait;
  if (!wait || wait.outcome === "signed-in") return null;
  const c = wait.challenge;
  return (
    <div class="settings-card" role="status" data-testid={`sign-in-wait-${wait.kind}`}>
      {wait.outcome === "ended" ? (
        <p data-testid="sign-in-ended">{t("account.flowEnded")}</p>
      ) : wait.kind === "sso" ? (
        <p>{t("account.ssoWaiting", { code: c.verificationCode })}</p>
      ) : (
        <>
          <p>{t("account.qrWaiting")}</p>
          {c.qrPicture && (
            // The native side's drawing of the code, shown as a picture (never parsed into the page).
            <img
              class="qr-picture"
              data-testid="desktop-qr-picture"
              alt={t("account.qrPictureAlt")}
              src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(c.qrPicture)}`}
            />
          )}
          <code class="qr-uri" data-testid="desktop-qr-uri">
            {c.qrUri}
          </code>
          {c.status === "scanned" && c.who && <p>{t("account.qrScannedBy", { who: c.who })}</p>}
        </>
      )}
      {wait.outcome === "waiting" && (
        <p class="settings-note" data-testid="sign-in-countdown">
          {t("account.secondsLeft", { sec: wait.secondsLeft })}
        </p>
      )}
      {wait.error !== null && wait.outcome === "waiting" && <p class="settings-note">{errorText(wait.error, state.language)}</p>}
      <button type="button" data-testid="sign-in-cancel" onClick={() => void account.cancelSignIn()}>
        {wait.outcome === "ended" ? t("account.close") : t("account.cancel")}
      </button>
    </div>
  );
}

/// Signing in a computer: its code typed, pasted or read by the camera is announced, and
/// the computer is shown for the user to confirm with a trust mode and idle minutes.
function ScanDesktop({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const link = state.qrLoginLink;
  const [code, setCode] = useState(link ?? "");
  const [camera, setCamera] = useState(false);
  // A link opened now replaces what was typed: it is what the user just asked for.
  useEffect(() => {
    if (link) setCode(link);
  }, [link]);
  const scanned = state.scannedDesktop;
  if (scanned) return <ConfirmDesktop account={account} />;
  const read = (text: string) => {
    setCamera(false);
    store.set({ qrLoginLink: null });
    void account.scanned(text);
  };
  return (
    <div class="settings-form" data-testid="scan-desktop">
      <h3>{t("account.scanTitle")}</h3>
      <QrLinkNote signedIn />
      <TextField label={t("account.scanCode")} testId="scan-code" value={code} onValue={setCode} />
      <div class="settings-row">
        <button type="button" data-testid="scan-submit" disabled={!code.trim()} onClick={() => read(code)}>
          {t("account.scanSubmit")}
        </button>
        <button type="button" data-testid="scan-camera" onClick={() => setCamera(!camera)}>
          {t("account.scanCamera")}
        </button>
      </div>
      {camera && <CameraScanner onCode={read} />}
    </div>
  );
}

function ConfirmDesktop({ account }: { account: AccountFlow }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const [mode, setMode] = useState<TrustMode | null>(null);
  const [idle, setIdle] = useState(30);
  const [busy, setBusy] = useState(false);
  const scanned = state.scannedDesktop;
  if (!scanned) return null;
  const confirm = async () => {
    if (!mode) return;
    setBusy(true);
    try {
      await account.confirmScanned(mode, idle);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="settings-form" data-testid="scan-confirm">
      <h3>{t("account.scanTitle")}</h3>
      <p data-testid="scan-desktop-name">{t("account.scanDesktop", { name: scanned.desktopName })}</p>
      <p data-testid="scan-desktop-platform">{t("account.scanPlatform", { platform: scanned.osPlatform })}</p>
      <p data-testid="scan-desktop-cloud">{t("account.scanCloud", { cloud: scanned.cloudUrl })}</p>
      {scanned.otherCloud ? (
        <p class="settings-note" role="alert" data-testid="scan-other-cloud">
          {t("account.scanOtherCloud")}
        </p>
      ) : (
        <p class="settings-note" data-testid="scan-own-cloud">
          {t("account.scanOwnCloud")}
        </p>
      )}
      <fieldset>
        <legend>{t("account.trustMode")}</legend>
        {(["trusted", "temporary"] as const).map((m) => (
          <label class="check" key={m}>
            <input type="radio" name="trust-mode" data-testid={`scan-trust-${m}`} checked={mode === m} onChange={() => setMode(m)} />
            {m === "trusted" ? t("account.trustModeTrusted") : t("account.trustModeTemporary")}
          </label>
        ))}
      </fieldset>
      <label>
        {t("account.idleMinutes")}
        <input
          type="number"
          min={5}
          max={720}
          data-testid="scan-idle"
          value={idle}
          onInput={(e) => setIdle(Math.round(Number(e.currentTarget.value)) || 30)}
        />
      </label>
      {!mode && <p class="settings-note">{t("account.chooseFirst")}</p>}
      <div class="settings-row">
        <button type="button" data-testid="scan-confirm-submit" disabled={!mode || busy} onClick={() => void confirm()}>
          {t("account.confirm")}
        </button>
        <button type="button" data-testid="scan-decline" onClick={() => account.declineScanned()}>
          {t("account.cancel")}
        </button>
      </div>
    </div>
  );
}

interface Detector {
  detect(source: CanvasImageSource): Promise<{ rawValue: string }[]>;
}
declare global {
  interface Window {
    BarcodeDetector?: new (options: { formats: string[] }) => Detector;
  }
}

/// Reads codes from the camera until one is found or the scanner closes; one frame at a time.
/// A camera that cannot be opened is said in place of the picture.
function CameraScanner({ onCode }: { onCode: (text: string) => void }) {
  const store = useStore();
  const video = useRef<HTMLVideoElement>(null);
  const latest = useRef(onCode);
  latest.current = onCode;
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let stopped = false;
    let stream: MediaStream | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const canvas = document.createElement("canvas");
    const detector = window.BarcodeDetector ? new window.BarcodeDetector({ formats: ["qr_code"] }) : null;
    const period = detector ? DETECTOR_SCAN_MS : DECODE_SCAN_MS;
    const readFrame = async (): Promise<string | null> => {
      const v = video.current;
      if (!v || v.videoWidth === 0) return null;
      if (detector) return (await detector.detect(v))[0]?.rawValue ?? null;
      const size = scanFrameSize(v.videoWidth, v.videoHeight);
      canvas.width = size.width;
      canvas.height = size.height;
      const g = canvas.getContext("2d", { willReadFrequently: true });
      if (!g) return null;
      g.drawImage(v, 0, 0, size.width, size.height);
      const rgba = g.getImageData(0, 0, size.width, size.height).data;
      const found = await invokeCommand("decode_qr_rgba_frame", { ...size, rgbaBase64: bytesToBase64(rgba) });
      return typeof found === "string" ? found : null;
    };
    const tick = async () => {
      const found = await readFrame().catch(() => null);
      if (stopped) return;
      if (found) latest.current(found);
      else timer = setTimeout(tick, period);
    };
    void (async () => {
      await invokeCommand("ensure_mobile_camera_permission").catch(() => {});
      try {
        if (!navigator.mediaDevices) throw new Error("no camera");
        stream = await navigator.mediaDevices.getUserMedia({ video: true });
      } catch {
        if (!stopped) setFailed(true);
        return;
      }
      if (stopped || !video.current) {
        stream.getTracks().forEach((track) => track.stop());
        return;
      }
      video.current.srcObject = stream;
      await video.current.play().catch(() => {});
      timer = setTimeout(tick, period);
    })();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      stream?.getTracks().forEach((track) => track.stop());
    };
  }, []);
  if (failed)
    return (
      <p class="settings-note" role="alert" data-testid="scan-camera-failed">
        {store.t("account.cameraUnavailable")}
      </p>
    );
  return <video ref={video} class="qr-camera" data-testid="scan-video" muted playsInline />;
}
