// Paths as the transfer screens handle them: texts from this device or from a host, whose
// separator is the one the path itself uses ("\" on a Windows host, "/" elsewhere).

/// The separator a path uses: "\" when it has one and no "/", else "/".
export function separatorOf(path: string): "/" | "\\" {
  return path.includes("\\") && !path.includes("/") ? "\\" : "/";
}

const trailing = /[\\/]+$/;

/// `name` inside the folder `dir`; a root ("/", "C:\") keeps its one separator.
export function joinPath(dir: string, name: string): string {
  if (dir === "") return name;
  const sep = separatorOf(dir);
  return `${dir.replace(trailing, "")}${sep}${name}`;
}

/// The last name of a path ("" for a root).
export function baseName(path: string): string {
  const bare = path.replace(trailing, "");
  const at = Math.max(bare.lastIndexOf("/"), bare.lastIndexOf("\\"));
  return at < 0 ? bare : bare.slice(at + 1);
}

/// A file the installer takes: a name ending ".apk" or ".apks", any letter case.
export function isPackageFileName(name: string): boolean {
  return /\.apks?$/i.test(name.trim());
}

/// A name for a new folder: trimmed, one component (no separator, not "." or ".."); null
/// when there is no such name.
export function folderName(text: string): string | null {
  const name = text.trim();
  if (name === "" || name === "." || name === ".." || /[\\/]/.test(name)) return null;
  return name;
}
