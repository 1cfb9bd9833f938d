// The local MCP server as an MCP client sees it: the SDK's streamable-HTTP client against the
// harness (the real server and bridge, a scripted interface), ajv for the input schemas.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import http from "node:http";
import net from "node:net";
import { readFileSync, writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";

let harness;
let url;
let token;

before(async () => {
  // New connections get 2 s for their request head, so that idle ones are seen to end.
  harness = spawn(process.env.KT_MCP_HARNESS, ["2000"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: harness.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    harness.once("exit", (code) => reject(new Error(`harness exited ${code}`)));
  });
  ({ url, token } = JSON.parse(first));
});

after(() => {
  harness.stdin.end();
});

async function connect(name = "node-test") {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function raw(headers, body = '{"jsonrpc":"2.0","id":1,"method":"ping"}') {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: u.hostname, port: u.port, path: u.pathname, method: "POST", headers, setHost: !("Host" in headers) },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, body: text, headers: res.headers }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

const jsonHeaders = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };

test("the bearer check admits only the exact header", async () => {
  const cases = [
    ["missing", {}],
    ["lower-case scheme", { Authorization: `bearer ${token}` }],
    ["extra space", { Authorization: `Bearer  ${token}` }],
    ["a wrong header first", { Authorization: ["Bearer wrong", `Bearer ${token}`] }],
    ["another token", { Authorization: `Bearer ${"A".repeat(43)}` }],
  ];
  for (const [what, h] of cases) {
    const r = await raw({ ...jsonHeaders, ...h });
    assert.equal(r.status, 401, what);
    assert.equal(r.body, "", what);
    assert.equal(r.headers["www-authenticate"], undefined, what);
  }
  const ok = await raw({ ...jsonHeaders, Authorization: `Bearer ${token}` });
  assert.equal(ok.status, 200);
  assert.ok(ok.headers["mcp-session-id"]);
});

test("requests naming a foreign Host are refused", async () => {
  const r = await raw({ ...jsonHeaders, Authorization: `Bearer ${token}`, Host: "evil.example" });
  assert.equal(r.status, 403);
  assert.equal(r.body, "Forbidden: Host header is not allowed");
  // The port is part of the name: another local port is another server.
  const port = new URL(url).port;
  const other = await raw({ ...jsonHeaders, Authorization: `Bearer ${token}`, Host: `localhost:${Number(port) + 1}` });
  assert.equal(other.status, 403);
  const local = await raw({ ...jsonHeaders, Authorization: `Bearer ${token}`, Host: `localhost:${port}` });
  assert.equal(local.status, 200);
  for (const bare of ["localhost", "127.0.0.1", "[::1]"]) {
    const r = await raw({ ...jsonHeaders, Authorization: `Bearer ${token}`, Host: bare });
    assert.equal(r.status, 200, bare);
  }
});

test("initialize names the server and tools/list gives 18 tools with draft 2020-12 schemas", async () => {
  const client = await connect();
  assert.deepEqual(client.getServerVersion(), { name: "kestrune-app", version: "0.4.1412" });
  assert.equal([...client.getInstructions()].length, 5259);
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.equal(tools.length, 18);
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());
  assert.equal(names[0], "add_host");
  assert.equal(names.at(-1), "update_terminal_label");

  const ajv = new Ajv2020({ allowUnionTypes: true });
  for (const f of ["uint8", "uint16", "uint32"]) ajv.addFormat(f, true);
  const validators = {};
  for (const t of tools) {
    assert.deepEqual(Object.keys(t).sort(), ["description", "inputSchema", "name"], t.name);
    assert.equal(t.inputSchema.$schema, "https://json-schema.org/draft/2020-12/schema", t.name);
    assert.ok(ajv.validateSchema(t.inputSchema), `${t.name}: ${ajv.errorsText()}`);
    validators[t.name] = ajv.compile(t.inputSchema);
  }
  const add = validators.add_host;
  assert.ok(add({ label: "a", address: "b", port: null, startup_commands: [{ command: "htop" }] }));
  assert.ok(!add({ label: "a", address: "b", port: 70000 }));
  assert.ok(!add({ label: "a" }));
  assert.ok(!add({ label: "a", address: "b", startup_commands: [{ name: "x" }] }));
  assert.ok(validators.list_hosts({ anything: 1 }));
  await client.close();
});

test("relayed tools answer with one text item of compact JSON", async () => {
  const client = await connect();
  const hosts = await client.callTool({ name: "list_hosts" });
  assert.equal(hosts.isError, false);
  assert.equal(hosts.content.length, 1);
  assert.equal(hosts.content[0].text, '{"hosts":[{"id":"h1","label":"web"}]}');

  const added = await client.callTool({ name: "add_host", arguments: { label: "web", address: "10.0.0.5" } });
  assert.deepEqual(JSON.parse(added.content[0].text).args, {
    address: "10.0.0.5", label: "web", notes: null, os: null, port: null, startup_commands: null, tags: null, username: null,
  });
  const keys = await client.callTool({ name: "send_keys", arguments: { session_id: "s", text: "ls\u0003" } });
  assert.deepEqual(JSON.parse(keys.content[0].text).args, { append_newline: false, session_id: "s", text: "ls\u0003" });
  await client.close();
});

test("bad parameters and unknown tools are JSON-RPC errors -32602; interface failures -32603", async () => {
  const client = await connect();
  const cases = [
    [{ name: "delete_host", arguments: { hostId: "h1" } }, -32602, "failed to deserialize parameters: missing field `host_id`"],
    [{ name: "add_host", arguments: { label: "a", address: "b", port: "22" } }, -32602,
      'failed to deserialize parameters: invalid type: string "22", expected u16'],
    [{ name: "add_host", arguments: { label: "a", address: "b", port: 22.5 } }, -32602,
      "failed to deserialize parameters: invalid type: floating point `22.5`, expected u16"],
    [{ name: "read_terminal_buffer", arguments: { session_id: "s", lines: -5 } }, -32602,
      "failed to deserialize parameters: invalid value: integer `-5`, expected u32"],
    [{ name: "List_hosts" }, -32602, "tool not found"],
    [{ name: "send_keys", arguments: { session_id: "nope", text: "fail" } }, -32603, 'no terminal session with id "nope"'],
  ];
  for (const [params, code, message] of cases) {
    await assert.rejects(client.callTool(params), (e) => {
      assert.equal(e.code, code, params.name);
      assert.ok(e.message.endsWith(message), `${params.name}: ${e.message}`);
      return true;
    });
  }
  await client.close();
});

test("list_port_forwards is answered by the backend without stopped or disconnected forwards", async () => {
  const client = await connect();
  const r = await client.callTool({ name: "list_port_forwards" });
  assert.equal(
    r.content[0].text,
    '[{"id":"pf-1","ssh_id":"s1","forward_type":"local","local_port":8080,"remote_host":"db","remote_port":5432,"status":"active"},' +
      '{"id":"pf-2","ssh_id":"s1","forward_type":"local","local_port":8081,"remote_host":"db","remote_port":5433,"status":"error"}]',
  );
  await client.close();
});

test("the seventeenth session of one client closes its first", async () => {
  const clients = [];
  for (let i = 0; i < 16; i++) clients.push(await connect("cap-client"));
  const other = await connect("Cap-Client");
  await clients[0].listTools();
  clients.push(await connect("cap-client"));
  await assert.rejects(clients[0].listTools(), (e) => {
    assert.match(e.message, /404|Session not found/);
    return true;
  });
  assert.equal((await clients[1].listTools()).tools.length, 18);
  assert.equal((await other.listTools()).tools.length, 18);
  for (const c of [...clients.slice(1), other]) await c.close();
});

test("the client is served while 1,000 idle connections are held, and each idle one is cut", async () => {
  const u = new URL(url);
  const idle = [];
  for (let i = 0; i < 1000; i++) {
    const sock = net.connect(Number(u.port), u.hostname);
    sock.on("error", () => {});
    let text = "";
    sock.on("data", (d) => (text += d));
    idle.push({
      connected: new Promise((resolve) => sock.once("connect", resolve)),
      closed: new Promise((resolve) => sock.once("close", () => resolve(text))),
    });
  }
  await Promise.all(idle.map((c) => c.connected));
  const client = await connect("flooded-client");
  assert.equal((await client.listTools()).tools.length, 18);
  const hosts = await client.callTool({ name: "list_hosts" });
  assert.equal(hosts.content[0].text, '{"hosts":[{"id":"h1","label":"web"}]}');
  await client.close();
  // None of them has to be closed by the test: the server lets each go, the oldest as newer
  // ones come (in words) and the rest at their deadline.
  const said = await Promise.all(idle.map((c) => c.closed));
  for (const text of said) {
    if (text !== "") assert.match(text, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
  }
  assert.ok(said.filter((t) => t !== "").length > 0);
});

// The harness's peak resident memory in KiB, since the last reset.
function peakKiB() {
  const status = readFileSync(`/proc/${harness.pid}/status`, "utf8");
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]);
}

test("a request of empty objects under the body bound is refused in words while the client is served", async () => {
  // 8,388,000 bytes, under the 8 MiB bound: built, its tree would take some 270 MB.
  const head = '{"jsonrpc":"2.0","id":7,"method":"ping","params":{"junk":[';
  const tail = "{}]}}";
  const size = 8_388_000;
  const body = head + "{},".repeat((size - head.length - tail.length) / 3) + tail;
  assert.equal(body.length, size);
  const headers = { ...jsonHeaders, Authorization: `Bearer ${token}` };
  writeFileSync(`/proc/${harness.pid}/clear_refs`, "5");
  const before = peakKiB();
  const flood = Array.from({ length: 3 }, () => raw(headers, body));
  const client = await connect("beside-the-flood");
  assert.equal((await client.listTools()).tools.length, 18);
  const hosts = await client.callTool({ name: "list_hosts" });
  assert.equal(hosts.content[0].text, '{"hosts":[{"id":"h1","label":"web"}]}');
  for (const r of await Promise.all(flood)) {
    assert.equal(r.status, 400);
    assert.equal(
      r.body,
      '{"error":{"code":-32700,"message":"Parse error: the document would take more than 19 MiB of memory to read"},"id":null,"jsonrpc":"2.0"}',
    );
  }
  await client.close();
  // Three bodies held at once, each with at most its budget of tree beside it (and the blocks
  // the sanitizer keeps a while after they are freed); their trees built whole take over 1 GB.
  const grown = peakKiB() - before;
  assert.ok(grown < 400 * 1024, `the harness grew by ${grown} KiB`);
});

test("the id of a request comes back as it was written", async () => {
  const body = '{"jsonrpc":"2.0","id":1180591620717411303424,"method":"initialize","params":{"clientInfo":{"name":"ids","version":"1"}}}';
  const r = await raw({ ...jsonHeaders, Authorization: `Bearer ${token}` }, body);
  assert.equal(r.status, 200);
  assert.match(r.body, /^data: \{"id":1180591620717411303424,/m);
});
