// A folder listing as the transfer screens show it, read from the answer of
// `list_local_files` or `list_remote_files` (the host's texts stay texts).
import { asNumber, asObject, asText, readRecords, type FieldTable } from "../../native/values";

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  sizeBytes: number;
  modifiedMs: number;
}

export interface Listing {
  currentPath: string;
  /// None at the top of the browse base or of the host's file scope.
  parentPath: string | null;
  entries: FileEntry[];
}

const byKindThenName = (a: FileEntry, b: FileEntry): number =>
  a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : a.name.toLowerCase().localeCompare(b.name.toLowerCase());

const FILE_ENTRY = {
  name: ["text", "name"],
  path: ["text", "path"],
  isDir: ["flag", "is_dir"],
  sizeBytes: (o) => Math.max(0, asNumber(o.size_bytes)),
  modifiedMs: ["number", "modified_ms"],
} as const satisfies FieldTable;

/// Folders first, then by lower-cased name; entries without a name or path are left out.
export function readListing(answer: unknown): Listing {
  const o = asObject(answer);
  const entries = readRecords(o.entries, FILE_ENTRY, (e) => e.name !== "" && e.path !== "");
  const parent = asText(o.parent_path);
  return { currentPath: asText(o.current_path), parentPath: parent || null, entries: entries.sort(byKindThenName) };
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

/// A byte count for people: "512 B", "1.5 KiB", "16.0 GiB".
export function formatBytes(bytes: number): string {
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}
