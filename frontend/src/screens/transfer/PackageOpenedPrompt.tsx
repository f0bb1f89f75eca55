// Packages this application was opened with: each waits for the user's yes, shown with
// the host, its address and the package, before it is installed on that host's target.
import { useEffect, useMemo, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { onNativeEvent } from "../../native/events";
import { installFromPath } from "../shared/packageInstall";
import { useAppState } from "../shared/context";
import { asObject, asText } from "../../native/values";
import { Jobs } from "../shared/Jobs";
import { installCommands, useJobs } from "../shared/useJobs";
import { OpenedPackages } from "./openedPackages";
import { baseName } from "../shared/paths";
import { installDestination } from "../shared/targets";
import { TargetPicker } from "../shared/TargetPicker";
import "../shared/transfer.css";

export function PackageOpenedPrompt() {
  const [state, store] = useAppState();
  const queue = useMemo(() => new OpenedPackages(), []);
  const [current, setCurrent] = useState<string | null>(null);
  const [packageName, setPackageName] = useState("");
  const [busy, setBusy] = useState(false);
  const [jobs, jobView] = useJobs();

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    const take = (paths: readonly unknown[]) => {
      if (!gone && queue.add(paths)) setCurrent(queue.current);
    };
    onNativeEvent("remote-package-opened", (path) => take([path])).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [queue]);

  // The paths the window's start sequence took before the page listened.
  useEffect(() => {
    const paths = state.pendingPackagePaths;
    if (paths.length === 0) return;
    store.set({ pendingPackagePaths: [] });
    if (queue.add(paths)) setCurrent(queue.current);
  }, [state.pendingPackagePaths, queue, store]);

  // Reading the package stays on this device; it only names what would be installed.
  useEffect(() => {
    setPackageName("");
    if (!current) return;
    let live = true;
    commands.inspect_local_package({ path: current }).then(
      (answer) => live && setPackageName(asText(asObject(answer).package_name)),
      () => {},
    );
    return () => void (live = false);
  }, [current]);

  if (!current) return null;
  const destination = installDestination(state.hosts, state.selection);
  const answered = () => {
    queue.next();
    setCurrent(queue.current);
  };
  const install = async () => {
    if (!destination) return;
    setBusy(true);
    const target = { hostId: destination.host.hostId, targetId: destination.target.id };
    const message = await jobs
      .run("install", baseName(current), 0, () => installFromPath(target, current, installCommands))
      .catch((error: unknown) => void store.toastError(error));
    setBusy(false);
    answered();
    if (message) store.toastKey(message.key, message.params);
  };

  return (
    <div class="xfer-modal" role="dialog" aria-modal="true" data-testid="package-opened">
      <div class="xfer-dialog">
        <h2>{store.t("transfer.openedTitle")}</h2>
        <p data-testid="package-opened-package">
          {packageName ? `${packageName} (${current})` : current}
        </p>
        {destination ? (
          <p data-testid="package-opened-host">
            {store.t("transfer.openedDestination", {
              host: destination.host.hostName,
              addr: destination.host.addr,
              target: destination.target.name,
            })}
          </p>
        ) : (
          <p class="xfer-note">{store.t("transfer.openedNoHost")}</p>
        )}
        <TargetPicker />
        <Jobs jobs={jobView} />
        <div class="xfer-tools">
          <button type="button" data-testid="package-opened-install" disabled={!destination || busy} onClick={() => void install()}>
            {store.t("transfer.install")}
          </button>
          <button type="button" data-testid="package-opened-skip" disabled={busy} onClick={answered}>
            {store.t("transfer.openedSkip")}
          </button>
        </div>
      </div>
    </div>
  );
}
