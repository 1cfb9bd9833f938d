import { describe, expect, it } from "vitest";
import { connectedForText, listeningText, sessionLabel, type MeshSshSessions } from "./mesh-ssh";

const stopped: MeshSshSessions = { acceptingIncoming: false, listening: null, listenerDied: false, sessions: [] };

describe("mesh SSH server in words", () => {
  it("says whether the device accepts connections", () => {
    expect(listeningText(stopped)).toBe("Not accepting connections from your other devices.");
    expect(listeningText({ ...stopped, acceptingIncoming: true, listening: "127.0.0.1:40022" })).toBe(
      "Accepting connections from your other devices (server on 127.0.0.1:40022).",
    );
    expect(listeningText({ ...stopped, listening: "127.0.0.1:40022", listenerDied: true })).toBe(
      "The SSH server on 127.0.0.1:40022 stopped accepting connections. Turn incoming connections off and on again.",
    );
  });

  it("gives a session's age in rounded units", () => {
    const t0 = 1_700_000_000_000;
    const cases: [number, string][] = [
      [0, "just now"],
      [-5_000, "just now"],
      [59_999, "just now"],
      [60_000, "1 min"],
      [3_599_000, "59 min"],
      [3_600_000, "1 h"],
      [3_780_000, "1 h 3 min"],
      [48 * 3_600_000, "2 days"],
    ];
    for (const [dt, text] of cases) expect(connectedForText(t0, t0 + dt)).toBe(text);
  });

  it("names a session by its user and peer", () => {
    expect(sessionLabel({ id: 1, peer: "127.0.0.1:5000", user: "ada", fingerprint: null, connectedAt: 0 })).toBe("ada from 127.0.0.1:5000");
    expect(sessionLabel({ id: 1, peer: "127.0.0.1:5000", user: "", fingerprint: null, connectedAt: 0 })).toBe("? from 127.0.0.1:5000");
  });
});
