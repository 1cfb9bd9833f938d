import { describe, expect, it } from "vitest";
import { listProblem, parseList, shareFailure } from "./share";

describe("share failures in words", () => {
  it("keeps the code, says the failure in words and keeps the backend's text for the log", () => {
    const cases: [unknown, string, string][] = [
      [{ code: "quota_exceeded", message: "active share quota exceeded (limit 3)" }, "quota_exceeded", "allows (3)"],
      [{ code: "rate_limited", message: "rate limited — retry in 12s" }, "rate_limited", "Try again in 12 seconds"],
      [{ code: "not_authenticated", message: "not authenticated" }, "not_authenticated", "Sign in"],
      [{ code: "network_error", message: "network error: Couldn't connect to server" }, "network_error", "could not be reached"],
      [{ message: "server error: x" }, "error", "did not work"],
      ["invalid args `args` for command `share_create`: missing field `cols`", "error", "did not work"],
    ];
    for (const [e, code, words] of cases) {
      const f = shareFailure(e);
      expect(f.code).toBe(code);
      expect(f.words).toContain(words);
      expect(f.words).not.toMatch(/error:|_/);
    }
    expect(shareFailure({ code: "network_error", message: "network error: refused" }).detail).toBe("network error: refused");
  });

  it("reads the allowed lists and refuses what is not an address or a domain", () => {
    expect(parseList(" a@b.io, c@d.io\n\ne@f.io ; ")).toEqual(["a@b.io", "c@d.io", "e@f.io"]);
    expect(listProblem(["a@b.io"], "email")).toBe("");
    expect(listProblem(["a@b.io", "nobody"], "email")).toBe('"nobody" is not an e-mail address.');
    expect(listProblem(["example.com", "@corp.example"], "suffix")).toBe("");
    expect(listProblem(["localhost"], "suffix")).toBe('"localhost" is not a domain such as example.com.');
  });
});
