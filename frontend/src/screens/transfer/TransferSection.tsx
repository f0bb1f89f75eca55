// Local and remote files, pushes and pulls, package installs.
import { useMemo, useState } from "preact/hooks";
import { commands } from "../../native/commands";
import { installFromPath } from "../shared/packageInstall";
import { useAppState } from "../shared/context";
import { asObject, asText, readRecord, type FieldTable } from "../../native/values";
import { FilePane, type FileSide } from "./FilePane";
import { formatBytes, type FileEntry, type Listing } from "./fileList";
import { Jobs } from "../shared/Jobs";
import { installCommands, useJobs } from "../shared/useJobs";
import { baseName } from "../shared/paths";
import { selectedTarget } from "../shared/targets";
import { TargetPicker } from "../shared/TargetPicker";
import "../shared/transfer.css";

const localSide: FileSide = {
  list: (path) => commands.list_local_files({ path }),
  createDir: (path) => commands.create_local_dir({ path }),
  remove: (path) => commands.delete_local_file({ path }),
};

interface Preview {
  path: string;
  fileName: string;
  sizeBytes: number;
  packageName: string;
  label: string;
  version: string;
  icon: string | null;
}

const PREVIEW = {
  sizeBytes: ["number", "size_bytes"],
  packageName: ["text", "package_name"],
  label: ["text", "app_label"],
  version: ["text", "version_name"],
  icon: (o) => {
    const icon = asText(o.icon_data_url);
    return icon.startsWith("data:image/") ? icon : null;
  },
} as const satisfies FieldTable;

function readPreview(answer: unknown, typed: string): Preview {
  const o = asObject(answer);
  return { path: asText(o.path, typed), fileName: asText(o.file_name) || baseName(typed), ...readRecord(o, PREVIEW) };
}

export function TransferSection() {
  const [state, store] = useAppState();
  const [jobs, jobView] = useJobs();
  const [local, setLocal] = useState<Listing | null>(null);
  const [remote, setRemote] = useState<Listing | null>(null);
  const [localReload, setLocalReload] = useState(0);
  const [remoteReload, setRemoteReload] = useState(0);
  const [typedPath, setTypedPath] = useState("");
  const [preview, setPreview] = useState<Preview | null>(null);
  const chosen = selectedTarget(state.hosts, state.selection);
  const hostId = chosen?.host.hostId ?? "";
  const targetId = chosen?.target.id ?? "";

  const remoteSide = useMemo<FileSide>(
    () => ({
      list: (path) => commands.list_remote_files({ hostId, targetId, path }),
      createDir: (path) => commands.create_remote_dir({ hostId, targetId, path }),
      remove: (path) => commands.delete_remote_file({ hostId, targetId, path }),
    }),
    [hostId, targetId],
  );

  const inspect = async () => {
    const path = typedPath.trim();
    setPreview(null);
    if (!path) return;
    try {
      setPreview(readPreview(await commands.inspect_local_package({ path }), path));
    } catch (error) {
      store.toastError(error);
    }
  };

  const install = async (p: Preview) => {
    if (!chosen) return store.toastKey("transfer.pickTarget");
    const message = await jobs
      .run("install", p.fileName, p.sizeBytes, () => installFromPath({ hostId, targetId }, p.path, installCommands))
      .catch((error: unknown) => void store.toastError(error));
    if (message) store.toastKey(message.key, message.params);
  };

  // A push or a pull: one busy job, its answer's `detail` in the toast, the folder that
  // received the file read again.
  const transfer = async (
    kind: "push" | "pull",
    entry: FileEntry,
    toast: string,
    reload: (bump: (n: number) => number) => void,
    call: () => Promise<unknown>,
  ) => {
    let answer: unknown;
    try {
      answer = await jobs.run(kind, entry.name, entry.sizeBytes, call);
    } catch (error) {
      return store.toastError(error);
    }
    reload((n) => n + 1);
    store.toastKey(toast, { detail: asText(asObject(answer).detail) });
  };

  return (
    <section class="section xfer" data-testid="section-transfer">
      <TargetPicker />
      <div class="xfer-panes">
        <FilePane
          id="local"
          title={store.t("transfer.local")}
          side={localSide}
          reload={localReload}
          onListing={setLocal}
          fileAction={{
            label: store.t("transfer.send"),
            run: (entry) =>
              chosen
                ? void transfer("push", entry, "drawer.fileSentToast", setRemoteReload, () =>
                    commands.push_local_file_to_remote({ hostId, targetId, filePath: entry.path, destDir: remote?.currentPath ?? null }),
                  )
                : store.toastKey("transfer.pickTarget"),
          }}
        />
        {chosen ? (
          <FilePane
            key={`${hostId}\n${targetId}`}
            id="remote"
            title={`${chosen.host.hostName} · ${chosen.target.name}`}
            side={remoteSide}
            reload={remoteReload}
            onListing={setRemote}
            fileAction={{
              label: store.t("transfer.download"),
              run: (entry) =>
                void transfer("pull", entry, "transfer.fileReceivedToast", setLocalReload, () =>
                  commands.pull_remote_file_to_local({ hostId, targetId, remotePath: entry.path, localDir: local?.currentPath ?? null }),
                ),
            }}
          />
        ) : (
          <section class="xfer-pane xfer-note">{store.t("transfer.pickTarget")}</section>
        )}
      </div>
      <div class="xfer-package">
        <input
          data-testid="package-path"
          value={typedPath}
          placeholder={store.t("transfer.packagePath")}
          onInput={(e) => setTypedPath((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === "Enter" && void inspect()}
        />
        <button type="button" data-testid="package-inspect" onClick={() => void inspect()}>
          {store.t("transfer.inspect")}
        </button>
        {preview && (
          <div class="xfer-preview" data-testid="package-preview">
            {preview.icon && <img src={preview.icon} alt="" width={32} height={32} />}
            <span data-testid="package-name">{preview.packageName}</span>
            <span>
              {preview.label} {preview.version} · {formatBytes(preview.sizeBytes)}
            </span>
            <button type="button" data-testid="package-install" disabled={!chosen} onClick={() => void install(preview)}>
              {store.t("transfer.install")}
            </button>
          </div>
        )}
      </div>
      <Jobs jobs={jobView} />
    </section>
  );
}
