// The agent's approval prompts: one dialog at a time, each closing by itself when its request's
// wait runs out on the backend, so an answer given after the agent stopped waiting does nothing.
import { h } from "../lib/dom";

export type Verdict = "allow" | "deny" | "expired";

export interface ApprovalAsk {
  title: string;
  body: string;
  allow: string;
  deny: string;
  /** Epoch milliseconds after which the answer no longer counts. */
  deadline: number;
}

export class Approvals {
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly root: HTMLElement = document.body) {}

  ask(a: ApprovalAsk): Promise<Verdict> {
    const run = this.chain.then(() => this.show(a));
    this.chain = run.catch(() => undefined);
    return run;
  }

  private show(a: ApprovalAsk): Promise<Verdict> {
    if (Date.now() >= a.deadline) return Promise.resolve("expired");
    return new Promise<Verdict>((resolve) => {
      let timer = 0;
      const done = (v: Verdict) => {
        window.clearTimeout(timer);
        box.remove();
        resolve(v);
      };
      const allow = h("button", { class: "kt-primary", "data-mcp-answer": "allow", onclick: () => done(Date.now() < a.deadline ? "allow" : "expired") }, a.allow);
      const deny = h("button", { "data-mcp-answer": "deny", onclick: () => done("deny") }, a.deny);
      const box = h(
        "div",
        { class: "kt-mcp-approval", role: "alertdialog", "aria-modal": "true", "aria-label": a.title, "data-mcp-approval": "" },
        h("div", { class: "kt-mcp-approval-box" },
          h("h3", {}, a.title),
          h("pre", { class: "kt-mcp-approval-body" }, a.body),
          h("div", { class: "kt-actions" }, allow, deny),
        ),
      );
      timer = window.setTimeout(() => done("expired"), Math.max(0, a.deadline - Date.now()));
      this.root.append(box);
      deny.focus();
    });
  }
}
