// One tool call through the MCP SDK client, for the window tests that drive the page's tools:
//   node page_tools_client.mjs <url> <token> <tool> [<arguments as JSON>]
// Prints one line: {"ok": the answer's text parsed} or {"err": {"code", "message"}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, name, args] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "window-test-agent", version: "1.0.0" });
let out;
try {
  await client.connect(transport);
  const r = await client.callTool({ name, arguments: args ? JSON.parse(args) : {} }, undefined, { timeout: 130000 });
  out = { ok: JSON.parse(r.content[0].text) };
} catch (e) {
  out = { err: { code: e.code ?? null, message: String(e.message ?? e) } };
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out) + "\n");
