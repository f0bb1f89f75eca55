// The apps of the selected target: a quick-launch area, starting a hosted virtual phone,
// and adding a package picked in the page.
import { useCallback, useEffect, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { stagedFile } from "../../native/staging";
import { useAppState } from "../shared/context";
import { Jobs } from "../shared/Jobs";
import { installCommands, useJobs } from "../shared/useJobs";
import { isPackageFileName } from "../shared/paths";
import { selectedTarget } from "../shared/targets";
import { TargetPicker, useHostRefresh } from "../shared/TargetPicker";
import { appsMode, quickLaunchApps, type AppEntry } from "./appList";
import { installPicked } from "../shared/packageInstall";
import "../shared/transfer.css";

export function AppsSection() {
  const [state, store] = useAppState();
  const refreshHosts = useHostRefresh(store);
  const [jobs, jobView] = useJobs();
  const [apps, setApps] = useState<AppEntry[] | null>(null);
  const chosen = selectedTarget(state.hosts, state.selection);
  const mode = chosen ? appsMode(chosen.host, chosen.target) : null;
  const hostId = chosen?.host.hostId ?? "";
  const targetId = chosen?.target.id ?? "";

  const loadApps = useCallback(async () => {
    if (!hostId || mode !== "list") return setApps(null);
    try {
      setApps(quickLaunchApps(await commands.list_remote_apps({ hostId, targetId })));
    } catch (error) {
      setApps([]);
      store.toastError(error);
    }
  }, [hostId, targetId, mode, store]);
  useEffect(() => void loadApps(), [loadApps]);

  const launch = async (app: AppEntry) => {
    try {
      await commands.launch_remote_app({ hostId, targetId, packageName: app.packageName, autoStart: true, orientation: null });
      await store.actions.openHost(hostId, "window", targetId);
    } catch (error) {
      store.toastError(error);
    }
  };

  const start = async () => {
    try {
      await commands.control_remote_target({ hostId, targetId, action: "start", extra: null });
      await refreshHosts();
    } catch (error) {
      store.toastError(error);
    }
  };

  const addPackage = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = "";
    if (!file || !chosen) return;
    if (!isPackageFileName(file.name)) return store.toastKey("apps.notPackage");
    const message = await jobs
      .run(
        "stage",
        file.name,
        file.size,
        (id) =>
          installPicked({ hostId, targetId }, stagedFile(file), file.name, installCommands, {
            staged: (bytes) => jobs.advance(id, bytes),
            installing: () => jobs.become(id, "install", false),
          }),
        true,
      )
      .catch((error: unknown) => void store.toastError(error));
    if (!message) return;
    void loadApps();
    store.toastKey(message.key, message.params);
  };

  return (
    <section class="section xfer" data-testid="section-apps">
      <TargetPicker />
      {!chosen && <p class="xfer-note">{store.t("transfer.pickTarget")}</p>}
      {mode === "unsupported" && <p class="xfer-note">{store.t("apps.unsupported")}</p>}
      {mode === "offline" && <p class="xfer-note">{store.t("apps.offline")}</p>}
      {mode === "start" && (
        <button type="button" data-testid="apps-start" onClick={() => void start()}>
          {store.t("apps.startTarget")}
        </button>
      )}
      {mode === "list" && (
        <>
          <div class="xfer-tools">
            <strong>{store.t("apps.quickLaunch")}</strong>
            <button type="button" data-testid="apps-refresh" onClick={() => void loadApps()}>
              {store.t("transfer.refresh")}
            </button>
            <label class="xfer-file">
              {store.t("apps.addPackage")}
              <input
                type="file"
                accept=".apk,.apks"
                data-testid="apps-package-file"
                onChange={(e) => void addPackage(e.currentTarget as HTMLInputElement)}
              />
            </label>
          </div>
          {apps && !apps.length && <p class="xfer-note">{store.t("apps.none")}</p>}
          <div class="apps-grid">
            {apps?.map((app) => (
              <button
                type="button"
                key={app.packageName}
                class="apps-tile"
                data-testid="app-tile"
                data-package={app.packageName}
                title={app.packageName}
                onClick={() => void launch(app)}
              >
                {app.iconDataUrl ? <img src={app.iconDataUrl} alt="" width={40} height={40} /> : <span class="apps-glyph">{app.label.slice(0, 1)}</span>}
                <span>{app.label}</span>
              </button>
            ))}
          </div>
        </>
      )}
      <Jobs jobs={jobView} />
    </section>
  );
}
