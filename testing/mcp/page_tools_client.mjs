// Tool calls through the MCP SDK client, one session, for the window tests that drive the page's
// tools:
//   node page_tools_client.mjs <url> <token> <calls as JSON: [[tool, arguments], ...]>
// Prints one line, a JSON array with an entry per call in order: {"ok": the answer's text
// parsed} or {"err": {"code", "message"}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, calls] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "window-test-agent", version: "1.0.0" });
const fail = (e) => ({ err: { code: e.code ?? null, message: String(e.message ?? e) } });
const out = [];
try {
  await client.connect(transport);
  for (const [name, args] of JSON.parse(calls)) {
    try {
      const r = await client.callTool({ name, arguments: args ?? {} }, undefined, { timeout: 130000 });
      out.push({ ok: JSON.parse(r.content[0].text) });
    } catch (e) {
      out.push(fail(e));
    }
  }
} catch (e) {
  out.push(fail(e));
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out) + "\n");
