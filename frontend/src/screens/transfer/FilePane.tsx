// One side of the transfer section: a folder's listing with up, refresh, new folder and
// delete, and one action per file (send it, or download it).
import { useCallback, useEffect, useState } from "preact/hooks";
import { useAppState } from "../shared/context";
import { formatBytes, readListing, type FileEntry, type Listing } from "./fileList";
import { folderName, joinPath } from "../shared/paths";

export interface FileSide {
  list(path: string | null): Promise<unknown>;
  createDir(path: string): Promise<unknown>;
  remove(path: string): Promise<unknown>;
}

interface Props {
  id: "local" | "remote";
  title: string;
  side: FileSide;
  /// Changes when the folder must be read again (a transfer put a file into it).
  reload: number;
  fileAction: { label: string; run(entry: FileEntry, listing: Listing): void };
  onListing(listing: Listing | null): void;
}

export function FilePane({ id, title, side, reload, fileAction, onListing }: Props) {
  const [, store] = useAppState();
  const [path, setPath] = useState<string | null>(null);
  const [listing, setListing] = useState<Listing | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [newFolder, setNewFolder] = useState("");
  const [deleting, setDeleting] = useState<string | null>(null);

  const load = useCallback(
    async (at: string | null) => {
      try {
        const read = readListing(await side.list(at));
        setListing(read);
        setFailure(null);
        onListing(read);
      } catch (error) {
        setFailure(store.t("transfer.readFailed"));
        store.toastError(error);
      }
    },
    [side, store, onListing],
  );
  useEffect(() => void load(path), [load, path, reload]);

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch (error) {
      store.toastError(error);
    }
    await load(path);
  };
  const createFolder = () => {
    const name = folderName(newFolder);
    if (!name || !listing) return store.toastKey("transfer.invalidFolderName");
    setNewFolder("");
    void act(() => side.createDir(joinPath(listing.currentPath, name)));
  };

  return (
    <section class="xfer-pane" data-testid={`pane-${id}`}>
      <header>
        <strong>{title}</strong>
        <code data-testid={`${id}-path`}>{listing?.currentPath ?? ""}</code>
      </header>
      <div class="xfer-tools">
        <button type="button" data-testid={`${id}-up`} disabled={!listing?.parentPath} onClick={() => setPath(listing?.parentPath ?? null)}>
          {store.t("transfer.up")}
        </button>
        <button type="button" data-testid={`${id}-refresh`} onClick={() => void load(path)}>
          {store.t("transfer.refresh")}
        </button>
        <input
          data-testid={`${id}-new-folder`}
          value={newFolder}
          placeholder={store.t("transfer.newFolder")}
          onInput={(e) => setNewFolder((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === "Enter" && createFolder()}
        />
        <button type="button" data-testid={`${id}-create`} onClick={createFolder}>
          {store.t("transfer.create")}
        </button>
      </div>
      {failure && <p class="xfer-note">{failure}</p>}
      {listing && !listing.entries.length && <p class="xfer-note">{store.t("transfer.empty")}</p>}
      <ul class="xfer-list">
        {listing?.entries.map((entry) => (
          <li key={entry.path} data-testid={`${id}-entry`} data-name={entry.name}>
            {entry.isDir ? (
              <button type="button" class="xfer-name" onClick={() => setPath(entry.path)}>
                {entry.name}/
              </button>
            ) : (
              <span class="xfer-name">{entry.name}</span>
            )}
            <span class="xfer-size">{entry.isDir ? "" : formatBytes(entry.sizeBytes)}</span>
            {!entry.isDir && (
              <button type="button" data-testid={`${id}-file-action`} onClick={() => fileAction.run(entry, listing)}>
                {fileAction.label}
              </button>
            )}
            {deleting === entry.path ? (
              <button
                type="button"
                class="danger"
                data-testid={`${id}-delete-confirm`}
                onClick={() => {
                  setDeleting(null);
                  void act(() => side.remove(entry.path));
                }}
              >
                {store.t("transfer.deleteConfirm", { name: entry.name })}
              </button>
            ) : (
              <button type="button" data-testid={`${id}-delete`} onClick={() => setDeleting(entry.path)}>
                {store.t("transfer.delete")}
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
