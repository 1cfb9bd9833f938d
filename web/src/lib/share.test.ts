import { describe, expect, it } from "vitest";
import { listProblem, parseList, shareFailure } from "./share";

describe("share failures in words", () => {
  it("keeps the code, shows the service's message first and its own words after it, for every code", () => {
    const cases: [unknown, string, string][] = [
      [
        { code: "quota_exceeded", message: "active share quota exceeded (limit 3)" },
        "quota_exceeded",
        "active share quota exceeded (limit 3). Stop one of your shares first.",
      ],
      [{ code: "rate_limited", message: "rate limited — retry in 12s" }, "rate_limited", "rate limited — retry in 12s. Wait that long, then try again."],
      [{ code: "not_authenticated", message: "not authenticated" }, "not_authenticated", "not authenticated. Sign in to share a terminal."],
      [{ code: "not_found", message: "share not found" }, "not_found", "share not found. That share no longer exists."],
      // The service's message stands under the title for every code, a network or decoding failure's too.
      [
        { code: "network_error", message: "network error: connection refused" },
        "network_error",
        "network error: connection refused. The share service could not be reached. Check the connection and try again.",
      ],
      [
        { code: "serialization_error", message: "serialization error: missing field `publisher_token`" },
        "serialization_error",
        "serialization error: missing field `publisher_token`. The share service answered in a way this version cannot read.",
      ],
      [{ code: "server_error", message: "server error: HTTP 500: json_object" }, "server_error", "server error: HTTP 500: json_object. The share service could not complete the request. Try again in a moment."],
      [{ message: "server error: x" }, "error", "server error: x. Sharing did not work. Try again in a moment."],
      // The dispatcher's own refusal is not the service's message: words only.
      ["invalid args `args` for command `share_create`: missing field `cols`", "error", "Sharing did not work. Try again in a moment."],
    ];
    for (const [e, code, words] of cases) {
      const f = shareFailure(e);
      expect(f.code).toBe(code);
      expect(f.words).toBe(words);
    }
    expect(shareFailure({ code: "network_error", message: "network error: refused" }).detail).toBe("network error: refused");
    // The message stands whole, the HTTP client's request and address included, with the hint after it.
    const whole = shareFailure({
      code: "network_error",
      message: "network error: error sending request for url (https://api.kestrune.example/api/terminal/share/create): Failed to connect",
    });
    expect(whole.words).toBe(
      "network error: error sending request for url (https://api.kestrune.example/api/terminal/share/create): Failed to connect. " +
        "The share service could not be reached. Check the connection and try again.",
    );
    expect(whole.detail).toBe(
      "network error: error sending request for url (https://api.kestrune.example/api/terminal/share/create): Failed to connect",
    );
    expect(shareFailure("invalid args x").detail).toBe("invalid args x");
  });

  it("reads the allowed lists and refuses what is not an address or a domain", () => {
    expect(parseList(" a@b.io, c@d.io\n\ne@f.io ; ")).toEqual(["a@b.io", "c@d.io", "e@f.io"]);
    expect(listProblem(["a@b.io"], "email")).toBe("");
    expect(listProblem(["a@b.io", "nobody"], "email")).toBe('"nobody" is not an e-mail address.');
    expect(listProblem(["example.com", "@corp.example"], "suffix")).toBe("");
    expect(listProblem(["localhost"], "suffix")).toBe('"localhost" is not a domain such as example.com.');
  });
});
