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
