// POSIX path helpers for the two file panes (remote SFTP paths and local Linux paths).

export function joinPath(dir: string, name: string): string {
  if (name.startsWith("/")) return name;
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function parentPath(p: string): string {
  const t = p.replace(/\/+$/, "");
  if (t === "") return "/";
  const i = t.lastIndexOf("/");
  return i <= 0 ? "/" : t.slice(0, i);
}

export function baseName(p: string): string {
  const t = p.replace(/\/+$/, "");
  return t.slice(t.lastIndexOf("/") + 1);
}

/** A single file name as a person typed it: not empty, no slash, not "." or "..". */
export function validName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !name.includes("/") && !name.includes("\0");
}

export interface TransferState {
  taskId: string;
  operation: "upload" | "download";
  name: string;
  transferred: number;
  total: number;
  state: "running" | "done" | "failed" | "cancelled";
  error?: string;
}

/** Fraction done for the progress bar, or null when the size is not known. */
export function transferFraction(t: TransferState): number | null {
  if (t.state === "done") return 1;
  if (t.total <= 0) return null;
  return Math.min(1, t.transferred / t.total);
}

/** One file the clipboard offers for upload (clipboard_read_uploadable). */
export interface UploadableEntry {
  path: string;
  name: string;
  size: number;
  isTemp: boolean;
}

export type ClipboardUploadable =
  | { kind: "none" }
  | { kind: "image"; entry: UploadableEntry }
  | { kind: "files"; entries: UploadableEntry[] };

export interface PlannedUpload {
  entry: UploadableEntry;
  remotePath: string;
  /** A file of the user's own is copied aside first, so the upload reads a stable snapshot. */
  stage: boolean;
}

/**
 * What pasting the clipboard into a remote folder uploads, the names it cannot take, and the
 * temporary files (a clipboard image) that nothing will upload, to be removed at once.
 */
export function planClipboardUploads(
  clip: ClipboardUploadable,
  remoteDir: string,
): { uploads: PlannedUpload[]; skipped: string[]; discard: string[] } {
  const entries = clip.kind === "files" ? clip.entries : clip.kind === "image" ? [clip.entry] : [];
  const uploads: PlannedUpload[] = [];
  const skipped: string[] = [];
  const discard: string[] = [];
  const names = new Set<string>();
  for (const e of entries) {
    const name = e.name || baseName(e.path);
    if (!validName(name) || names.has(name)) {
      skipped.push(name || e.path);
      if (e.isTemp) discard.push(e.path);
      continue;
    }
    names.add(name);
    uploads.push({ entry: e, remotePath: joinPath(remoteDir, name), stage: !e.isTemp });
  }
  return { uploads, skipped, discard };
}

/** Largest file the text editor opens. */
export const MAX_EDIT_BYTES = 1024 * 1024;

/** Why a local entry cannot be opened in the text editor, or null when it can. */
export function notEditable(e: { name: string; isDirectory: boolean; size: number }): string | null {
  if (e.isDirectory) return `${e.name} is a folder`;
  if (e.size > MAX_EDIT_BYTES) return `${e.name} is larger than 1 MiB; open it with another program`;
  return null;
}

/** "name (2).ext": the first free name beside `name` in a folder holding `taken`. */
export function keepBothName(name: string, taken: string[]): string {
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 2; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.includes(candidate)) return candidate;
  }
}

/** " · 1.2 MiB/s · 5 s left" for a running transfer; "" until there is enough to tell. */
export function transferRate(transferred: number, total: number, elapsedMs: number): string {
  if (elapsedMs < 500 || transferred <= 0) return "";
  const perSec = (transferred * 1000) / elapsedMs;
  const speed = ` · ${formatRate(perSec)}`;
  if (total <= transferred) return speed;
  const left = Math.ceil((total - transferred) / perSec);
  return `${speed} · ${left < 60 ? `${left} s` : left < 3600 ? `${Math.floor(left / 60)} min ${left % 60} s` : `${Math.floor(left / 3600)} h ${Math.floor((left % 3600) / 60)} min`} left`;
}

function formatRate(bytesPerSec: number): string {
  const units = ["B/s", "KiB/s", "MiB/s", "GiB/s"];
  let v = bytesPerSec;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 && i > 0 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** Where a file's name ends before its extensions (its first dot, as file managers select it,
 * so "report.tar.gz" keeps ".tar.gz"): a folder, a name without a dot and a dot-file's leading
 * dot have none. */
export function stemEnd(name: string, isDirectory: boolean): number {
  const dot = name.indexOf(".", 1);
  return isDirectory || dot < 0 ? name.length : dot;
}

/** Folders first, then names in natural order (file-2 before file-10), case aside. */
export function byFolderThenName(a: { name: string; isDirectory: boolean }, b: { name: string; isDirectory: boolean }): number {
  return Number(b.isDirectory) - Number(a.isDirectory) || naturalOrder.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
}
const naturalOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
