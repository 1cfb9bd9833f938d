import { describe, expect, it } from "vitest";
import {
  deviceOnline,
  devicesForList,
  enableErrorText,
  isThisDevice,
  meshDevicesUrl,
  meshStateText,
  peerPathText,
  pingText,
  queuedCancellationsText,
  type MeshDevice,
  type MeshPeer,
  type MeshStatus,
} from "./mesh";

const status = (state: MeshStatus["state"]): MeshStatus => ({
  enabled: false,
  tailnetIp: null,
  acceptingIncoming: false,
  state,
  serving: false,
  localGitMissing: false,
});

describe("mesh words", () => {
  it("says each state", () => {
    expect(meshStateText(status({ state: "disabled" }))).toBe("The mesh is off.");
    expect(meshStateText(status({ state: "running", tailnet_ip: "100.64.0.7", magic_dns: null, node_id: null }))).toBe(
      "The mesh is on. This device's mesh address is 100.64.0.7.",
    );
    expect(meshStateText(status({ state: "failed", reason: "tailscaled exited" }))).toBe("The mesh stopped: tailscaled exited");
  });
  it("words a refusal and keeps other failures as the backend said them", () => {
    expect(enableErrorText("registration with control server failed: Mesh enrollment rejected or canceled")).toBe(
      "This device was not approved in the browser.",
    );
    expect(enableErrorText("mesh is already enabled")).toBe("Switching the mesh on: mesh is already enabled");
    expect(
      enableErrorText("registration with control server failed: Previous Mesh enrollment cancellation is pending; retry after it is acknowledged"),
    ).toBe(
      "The cancellation of this device's earlier enrolment has not reached the service yet, so switching on waits for it. " +
        "Try again in a moment: after three tries, or ten minutes, the mesh switches on anyway and the cancellation is sent again later.",
    );
    expect(queuedCancellationsText(1)).toBe("1 cancellation of an earlier enrolment could not be sent yet: it stays queued and is sent again later.");
    expect(queuedCancellationsText(2)).toBe("2 cancellations of earlier enrolments could not be sent yet: they stay queued and are sent again later.");
    // A text the interface knows is said in its words, in every mesh message that relays one.
    const gone = "Network error: error sending request for url (https://api.kestrune.example/api/terminal/mesh/x): Couldn't connect to server";
    const words = "The service could not be reached. Check your internet connection and try again.";
    expect(enableErrorText(gone)).toBe(`Switching the mesh on: ${words}`);
    expect(meshStateText(status({ state: "failed", reason: "write state: No space left on device (os error 28)" }))).toBe(
      "The mesh stopped: The disk is full. Free some space and try again.",
    );
    expect(pingText({ latencyMs: null, error: "bind: Address already in use (os error 98)" })).toBe(
      "No answer: That port is already in use by another program. Choose another port.",
    );
  });
  it("describes peer paths and pings", () => {
    const p: MeshPeer = { tailnetIp: "100.64.0.9", hostname: "desk", online: true, method: "direct",
      directAddressFamily: "v4", relayRegion: null, lastHandshakeMs: 0 };
    expect(peerPathText(p)).toBe("direct (v4)");
    expect(peerPathText({ ...p, method: "derp", directAddressFamily: null, relayRegion: "fra" })).toBe("relayed via fra");
    expect(peerPathText({ ...p, method: null, online: false })).toBe("offline");
    expect(pingText({ latencyMs: 12.5, error: null })).toBe("12.5 ms");
    expect(pingText({ latencyMs: null, error: "no route" })).toBe("No answer: no route");
  });
  it("opens the devices page on an https session origin, else on the service's own", () => {
    expect(meshDevicesUrl("https://eu.kestrune.example")).toBe("https://eu.kestrune.example/mesh/devices");
    for (const origin of [null, undefined, "", "http://127.0.0.1:8080", "HTTPS://eu.kestrune.example"])
      expect(meshDevicesUrl(origin)).toBe("https://api.kestrune.example/mesh/devices");
  });

  it("knows this device by its key fingerprint and lists it first", () => {
    const dev = (id: string, fp: string | null): MeshDevice => ({
      id,
      name: id,
      tailnet_ip: "100.64.0.7",
      tailnet_ip_v6: null,
      platform: "linux-x64",
      client_version: "1",
      registered_at: 0,
      last_seen: 0,
      online: true,
      pubkey_sha256: fp,
    });
    const list = [dev("a", "SHA256:aaa"), dev("self", "SHA256:me"), dev("nofp", null)];
    expect(list.map((d) => isThisDevice(d, "SHA256:me"))).toEqual([false, true, false]);
    // The same address is no proof; an unknown own fingerprint marks nothing.
    expect(list.map((d) => isThisDevice(d, null))).toEqual([false, false, false]);
    expect(isThisDevice(dev("x", null), "")).toBe(false);
    expect(devicesForList(list, "SHA256:me").map((d) => d.id)).toEqual(["self", "a", "nofp"]);
    expect(devicesForList(list, null).map((d) => d.id)).toEqual(["a", "self", "nofp"]);
    // This device is on the mesh while its mesh runs, whatever the service last saw.
    const seen = { ...dev("self", "SHA256:me"), online: true };
    const gone = { ...dev("a", "SHA256:aaa"), online: false };
    expect([deviceOnline(seen, true, false), deviceOnline({ ...seen, online: false }, true, true)]).toEqual([false, true]);
    expect([deviceOnline(gone, false, true), deviceOnline({ ...gone, online: true }, false, false)]).toEqual([false, true]);
  });
});
