// The interface's side of the MCP relay: listens to "mcp_request" for the window's life, runs
// the named tool and answers exactly once with "mcp_tool_reply"; polls "mcp_bridge_heartbeat"
// every 60 s and re-subscribes when the backend says its requests go unanswered.
import { invoke, listen } from "../lib/api";
import { errorText } from "../lib/format";

export interface McpRequest {
  request_id: string;
  tool: string;
  args: Record<string, unknown>;
}

/** A tool's body: its result, or a thrown error whose text goes back to the agent. */
export type ToolRunner = (req: McpRequest, receivedAt: number) => Promise<unknown>;

export class McpBridgeClient {
  private unlisten: (() => void) | null = null;
  private timer = 0;

  constructor(private readonly run: ToolRunner) {}

  start(): void {
    this.subscribe();
    this.timer = window.setInterval(() => void this.heartbeat(false), 60_000);
  }

  stop(): void {
    window.clearInterval(this.timer);
    this.unlisten?.();
    this.unlisten = null;
  }

  private subscribe(): void {
    const next = listen<McpRequest>("mcp_request", (req) => void this.answer(req));
    this.unlisten?.();
    this.unlisten = next;
  }

  async heartbeat(didRemount: boolean): Promise<void> {
    try {
      const r = await invoke<{ remount: boolean }>("mcp_bridge_heartbeat", { didRemount });
      if (r?.remount && !didRemount) {
        this.subscribe();
        await this.heartbeat(true);
      }
    } catch {
      /* the next beat tries again */
    }
  }

  private async answer(req: McpRequest): Promise<void> {
    if (!req || typeof req.request_id !== "string") return;
    const receivedAt = Date.now();
    let reply: Record<string, unknown>;
    try {
      const result = await this.run(req, receivedAt);
      reply = { requestId: req.request_id, result: result ?? null };
    } catch (e) {
      reply = { requestId: req.request_id, error: errorText(e) };
    }
    await invoke("mcp_tool_reply", reply).catch(() => {});
  }
}
