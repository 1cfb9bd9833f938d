import { describe, expect, it } from "vitest";
import { plainText, sshFailureText } from "./format";
import { hostFieldErrors, uniqueTitle } from "./hosts";
import { keepBothName, transferRate } from "./paths";
import { StatusLog } from "./status";
import { filterItems } from "../screens/palette";

describe("sshFailureText", () => {
  it.each([
    [
      "Password auth failed: result=Failure { remaining_methods: [publickey, password], partial_success: false }",
      "Wrong password or key for ada@db:2222. The server accepts: publickey, password.",
      true,
    ],
    [
      "Key auth failed: result=Failure { remaining_methods: [publickey], partial_success: false }",
      "Wrong password or key for ada@db:2222. The server accepts: publickey.",
      true,
    ],
    ["No authentication method provided", "No password or key is set for ada@db:2222.", true],
    [
      "SSH connect to 127.0.0.1:2222 failed: Connection refused (os error 111)",
      "Could not connect to 127.0.0.1:2222: connection refused",
      false,
    ],
    [
      "SSH handshake (via 127.0.0.1:1080) to db:22 failed: Connection timed out (os error 110)",
      "Could not connect to db:22: connection timed out",
      false,
    ],
  ])("%s", (reason, text, auth) => {
    const f = sshFailureText(reason, "ada", "db:2222");
    expect(f?.text).toBe(text);
    expect(f?.authFailed).toBe(auth);
  });

  it("keeps the offered methods and leaves other texts alone", () => {
    expect(
      sshFailureText("Password auth failed: result=Failure { remaining_methods: [publickey, password], partial_success: false }", "a", "h")?.methods,
    ).toEqual(["publickey", "password"]);
    expect(sshFailureText("channel closed", "a", "h")).toBeNull();
    expect(sshFailureText("HOST_KEY_CHANGED:{}", "a", "h")).toBeNull();
  });
});

describe("plainText", () => {
  it.each([
    ["No session_id from code exchange. status:400 body:{\"error\":\"invalid_grant\"}", "The sign-in could not be completed. Please sign in again."],
    ["Not authenticated", "Sign in first: this needs your account."],
    ["file is not a database", "The vault is locked. Unlock it to continue."],
    ["List failed: Permission denied", "Permission denied on the server."],
    ["Delete failed: No such file", "The file or folder is no longer there."],
    ["Rename failed: Failure", "The server refused the file operation."],
    ["Something we do not know", "Something we do not know"],
  ])("%s", (raw, words) => expect(plainText(raw)).toBe(words));
});

describe("host form fields", () => {
  it.each([
    [{ label: "web", address: "10.0.0.1", port: "22" }, { label: "", address: "", port: "" }],
    [{ label: "   ", address: "  ", port: "99999" }, { label: "Enter a label.", address: "Enter a host name or IP address.", port: "Enter a port from 1 to 65535." }],
    [{ label: " web ", address: "my host", port: "0" }, { label: "", address: "A host name has no spaces.", port: "Enter a port from 1 to 65535." }],
    [{ label: "web", address: " db.example ", port: "22.5" }, { label: "", address: "", port: "Enter a port from 1 to 65535." }],
    [{ label: "web", address: "db", port: "" }, { label: "", address: "", port: "Enter a port from 1 to 65535." }],
  ])("%j", (v, want) => expect(hostFieldErrors(v)).toEqual(want));
});

describe("names that must differ", () => {
  it("numbers a taken tab title", () => {
    expect(uniqueTitle("web", ["Hosts"])).toBe("web");
    expect(uniqueTitle("web", ["web"])).toBe("web (2)");
    expect(uniqueTitle("web", ["web", "web (2)"])).toBe("web (3)");
  });
  it("keeps both files under a free name", () => {
    expect(keepBothName("notes.txt", ["notes.txt"])).toBe("notes (2).txt");
    expect(keepBothName("notes.txt", ["notes.txt", "notes (2).txt"])).toBe("notes (3).txt");
    expect(keepBothName(".bashrc", [".bashrc"])).toBe(".bashrc (2)");
    expect(keepBothName("archive.tar.gz", ["archive.tar.gz"])).toBe("archive.tar (2).gz");
  });
});

describe("transferRate", () => {
  it("says speed and time left once there is enough to tell", () => {
    expect(transferRate(0, 100, 2000)).toBe("");
    expect(transferRate(1000, 2000, 100)).toBe("");
    expect(transferRate(1024 * 1024, 3 * 1024 * 1024, 1000)).toBe(" · 1.0 MiB/s · 2 s left");
    expect(transferRate(100 * 1024, 100 * 1024 * 61, 1000)).toBe(" · 100 KiB/s · 1 min 0 s left");
    expect(transferRate(500, 500, 1000)).toBe(" · 500 B/s");
  });
});

describe("StatusLog scopes", () => {
  it("clears a scope's error on its success and keeps other tabs' messages off the bar", () => {
    const s = new StatusLog();
    s.setFront("tab:a");
    s.error("boom", "Uploading", "tab:b");
    expect(s.current).toBeUndefined();
    s.error("refused", "SSH", "tab:a");
    expect(s.current?.text).toBe("SSH: refused");
    s.setFront("tab:b");
    expect(s.current?.text).toBe("Uploading: boom");
    s.resolve("tab:b");
    expect(s.current).toBeUndefined();
    s.error("locked", undefined, "vault");
    s.info("Vault unlocked", "vault");
    expect(s.current).toEqual(expect.objectContaining({ text: "Vault unlocked", error: false }));
    expect(s.entries.filter((e) => e.error)).toHaveLength(3);
  });
  it("keeps the backend's text beside the words", () => {
    const s = new StatusLog();
    expect(s.explain("Wrong password", "Password auth failed: result=…")).toBe("Wrong password");
    expect(s.last?.detail).toBe("Password auth failed: result=…");
    s.explain("same", "same");
    expect(s.last?.detail).toBeUndefined();
  });
});

describe("lists", () => {
  it("filters palette items by every word", () => {
    const items = ["Connect web", "Snippet uptime"].map((t) => {
      const [kind, label] = t.split(" ");
      return { kind, label, detail: label === "uptime" ? "uptime -p" : "web:22", run: () => {} };
    });
    expect(filterItems(items, "snip -p").map((i) => i.label)).toEqual(["uptime"]);
    expect(filterItems(items, "").length).toBe(2);
  });
});
