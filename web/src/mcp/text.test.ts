import { describe, expect, it } from "vitest";
import { cleanBuffer, clientConfig, forwardText, isSealed, lastLines, newTmuxName, portError, sendKeysBody, toolTimeoutMs } from "./text";

describe("agent tool texts", () => {
  it("cleans escape sequences and line ends from a buffer", () => {
    const raw = "\x1b[1;32muser@h\x1b[0m:~$ ls\r\n\x1b]0;title\x07a\tb\x1b(B\x1b#8\r\nlast\rover";
    expect(cleanBuffer(raw)).toBe("user@h:~$ ls\nab\nlast\nover");
  });

  it("keeps the last lines and says when it cut", () => {
    expect(lastLines("a\nb\nc", 2)).toEqual({ text: "b\nc", truncated: true, lines: 2 });
    expect(lastLines("a\nb", 200)).toEqual({ text: "a\nb", truncated: false, lines: 2 });
  });

  it("words the approval and refusal texts", () => {
    expect(sendKeysBody("ls", "web", true)).toBe('Send 2 chars to "web":\n\nls\n[+Enter]');
    expect(sendKeysBody("é", "web", false)).toBe('Send 1 chars to "web":\n\né');
    expect(forwardText(8080, "db", 5432)).toBe("127.0.0.1:8080  →  db:5432");
    expect(portError("port", 0)).toBe("port must be an integer between 1 and 65535 (got 0)");
    expect(portError("local_port", 22)).toBeNull();
    expect(isSealed("  vault:abc")).toBe(true);
    expect(isSealed("ls vault:abc")).toBe(false);
  });

  it("waits as long as the backend for every approval tool", () => {
    expect(toolTimeoutMs("send_keys")).toBe(120000);
    expect(toolTimeoutMs("create_tmux_session")).toBe(120000);
    expect(toolTimeoutMs("list_terminals")).toBe(25000);
  });

  it("names tmux sessions and writes the client configuration", () => {
    expect(newTmuxName(new Uint8Array([0, 1, 25, 26, 35, 36, 71, 255]))).toBe("kt-abz09a9d");
    expect(JSON.parse(clientConfig("http://127.0.0.1:5/mcp", "t"))).toEqual({
      mcpServers: { kesterminal: { type: "http", url: "http://127.0.0.1:5/mcp", headers: { Authorization: "Bearer t" } } },
    });
  });
});
