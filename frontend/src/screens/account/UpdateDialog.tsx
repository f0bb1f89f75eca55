// The update offer of the main window: version, size and SHA-256 as the check answered,
// the release notes as text, and one action that asks the native side to open the
// release's download page (it checks the address itself). No interface bundle or patch is
// ever offered here. "Later" remembers the version as skipped.
import { useEffect, useState } from "preact/hooks";
import { invokeCommand } from "../../native/commands";
import { changelogFor, changelogLines, readInstallResult, type UpdateOffer } from "../../native/cloud";
import { onNativeEvent, type UpdateProgress } from "../../native/events";
import { useAppState } from "../shared/context";
import { UPDATE_SILENCE_MS, installToast, isProgress, progressMatches, progressPercent, sizeText, speedText, stageText } from "./updateModel";

export const SKIPPED_UPDATE_KEY = "tavo-remote-skipped-update";

const ERROR_STAGE: UpdateProgress = { stage: "error", version: null, downloadedBytes: null, totalBytes: null, percent: null, speedBps: null, detail: null };

export function UpdateDialog() {
  const [state, store] = useAppState();
  const offer = state.updateOffer;
  const [skipped, setSkipped] = useState(() => localStorage.getItem(SKIPPED_UPDATE_KEY));
  if (!offer || skipped === offer.latestVersion) return null;
  const later = () => {
    localStorage.setItem(SKIPPED_UPDATE_KEY, offer.latestVersion);
    setSkipped(offer.latestVersion);
    store.set({ updateOffer: null });
  };
  return <OfferView offer={offer} onLater={later} onDone={() => store.set({ updateOffer: null })} />;
}

function OfferView({ offer, onLater, onDone }: { offer: UpdateOffer; onLater: () => void; onDone: () => void }) {
  const [state, store] = useAppState();
  const t = store.t.bind(store);
  const [notes, setNotes] = useState(offer.changelog);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);

  useEffect(() => {
    if (notes) return;
    void invokeCommand("fetch_app_changelogs")
      .then((list) => setNotes(changelogFor(list, offer.latestVersion)))
      .catch(() => {});
  }, [offer.latestVersion]);

  useEffect(() => {
    if (!installing) return;
    let heard = false;
    let stop: (() => void) | null = null;
    let closed = false;
    void onNativeEvent("app-update-progress", (p) => {
      if (!progressMatches(offer.latestVersion, p)) return;
      if (isProgress(p)) heard = true;
      setProgress(p);
    }).then((s) => (closed ? s() : (stop = s)));
    const silence = setTimeout(() => !heard && setProgress(ERROR_STAGE), UPDATE_SILENCE_MS);
    return () => {
      closed = true;
      clearTimeout(silence);
      stop?.();
    };
  }, [installing, offer.latestVersion]);

  const install = async () => {
    setInstalling(true);
    try {
      const outcome = readInstallResult(await invokeCommand("download_and_install_app_update"));
      // The native side decides whether the address may be opened.
      if (outcome.kind === "launched" && outcome.open) await invokeCommand("open_external_url", { url: outcome.open }).catch((e) => store.toastError(e));
      const toast = installToast(outcome);
      store.toastKey(toast.key, toast.params);
      onDone();
    } catch (error) {
      setInstalling(false);
      store.toastError(error);
    }
  };

  const lines = changelogLines(notes, state.language === "zh-CN");
  const stage = progress ? stageText(progress) : null;
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" data-testid="update-dialog">
        <h2>{t("update.title")}</h2>
        <p data-testid="update-version">{t("update.version", { version: offer.latestVersion, current: offer.currentVersion })}</p>
        <p data-testid="update-size">{t("update.size", { size: sizeText(offer.sizeBytes) })}</p>
        <p class="mono" data-testid="update-sha256">
          {t("update.sha256", { sha: offer.sha256 })}
        </p>
        {lines.length > 0 && (
          <ul data-testid="update-notes">
            {lines.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        )}
        {progress && stage && (
          <div class="progress" role="status" data-testid="update-progress">
            <progress max={100} value={progressPercent(progress)} />
            <span>{"key" in stage ? t(stage.key) : stage.text}</span>
            <span>{speedText(progress.speedBps)}</span>
          </div>
        )}
        <div class="settings-row">
          <button type="button" data-testid="update-install" disabled={installing} onClick={() => void install()}>
            {t("update.install")}
          </button>
          <button type="button" data-testid="update-later" onClick={onLater}>
            {t("update.later")}
          </button>
        </div>
      </div>
    </div>
  );
}
