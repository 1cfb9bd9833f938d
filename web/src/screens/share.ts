// Live terminal sharing: the Share dialog of a terminal tab (who may view, whether viewers may
// type, the viewer link, the live viewer count), the account's active shares with revoke, and
// the publishers that stream each shared tab to the share service.
import { invoke, listen } from "../lib/api";
import { field, h } from "../lib/dom";
import { counted } from "../lib/format";
import { listProblem, parseList, shareFailure, viewersText, type CreatedShare, type ShareSummary } from "../lib/share";
import { status } from "../lib/status";
import { SharePublishers, shareAddressProblem, type SharePane, type ShareState } from "../terminal/share-publisher";

/** A terminal tab as the dialog shares it. */
export interface ShareablePane extends SharePane {
  label: string;
  hostLabel: string;
}

interface LiveShare {
  token: string;
  label: string;
  url: string;
  allowInput: boolean;
  state: ShareState;
  viewers: number;
  /** Why the publisher has not reached the service yet. */
  problem: string;
}

const STATE_WORDS: Record<ShareState, string> = {
  connecting: "Connecting to the share service…",
  reconnecting: "Connection lost — reconnecting…",
  unreachable: "Could not reach the share service",
  active: "Live",
};

/** What the Share dialog says while shares of an account that left could not be ended at the service. */
export function unendedText(n: number): string {
  const them = n === 1 ? "it" : "them";
  return `${counted(n, "share")} of an account that left could not be ended at the share service. Nothing is streamed to ${them} any more; the app tries to end ${them} again at the next sign-in to that account and when it quits.`;
}

/** The dialog's line for a share's state. */
export function shareStateText(state: ShareState, viewers: number, problem: string): string {
  if (state === "active") return `${STATE_WORDS.active} — ${viewersText(viewers)}`;
  if (state === "unreachable") return `${STATE_WORDS.unreachable}: ${problem || "no connection could be made to it"}. Nobody can watch yet; it keeps trying.`;
  return STATE_WORDS[state];
}

export class ShareManager {
  private publishers = new SharePublishers();
  private live = new Map<string, LiveShare>();
  private overlay: HTMLElement | null = null;
  private pane: ShareablePane | null = null;
  private form: { password: string; emails: string; suffixes: string; allowInput: boolean; error: string; code: string } | null = null;
  private listed: ShareSummary[] | null = null;
  private listError = "";
  private busy = false;
  /** Moves on at every account change: a reply to a call made before it belongs to the old account. */
  private epoch = 0;
  /** The create still at the service for each tab; a tab that closes meanwhile leaves it. */
  private creating = new Map<string, object>();
  /** Shares of an account that left which the service has not confirmed ended. */
  private unended = 0;

  /** `changed` runs whenever a tab starts or stops being shared (the tab strip marks it). */
  constructor(private readonly changed: () => void) {
    // The backend has revoked them with the leaving account's session; nothing more may go out
    // for that account, and its tokens are not this account's to revoke.
    for (const ev of ["auth:loggedOut", "auth:loggedIn"]) listen(ev, () => this.accountLeft());
    // The backend ends each share of an account that goes, on every road (another session
    // stored included, which no auth event announces), before it asks the service to.
    listen<{ shareToken?: unknown }>("share:revoked", (p) => {
      if (typeof p?.shareToken === "string") this.endedByAccountChange(p.shareToken);
    });
    listen<{ count?: unknown }>("share:unended", (p) => this.setUnended(typeof p?.count === "number" ? p.count : 0));
  }

  /** A share of an account that goes: it stops streaming here at once, whatever the service says. */
  private endedByAccountChange(token: string): void {
    // The dialog and its list are the leaving account's.
    this.epoch++;
    this.listed = null;
    this.busy = false;
    this.close();
    for (const [sid, s] of this.live) {
      if (s.token !== token) continue;
      this.publishers.stop(sid);
      this.live.delete(sid);
      status.info(`Sharing of ${s.label} has ended: the account changed.`, `tab:${sid}`);
      this.changed();
    }
  }

  private setUnended(n: number): void {
    const before = this.unended;
    this.unended = Math.max(0, Math.floor(n));
    if (this.unended > before) status.explain(unendedText(this.unended), "");
    if (this.overlay) this.render();
  }

  /** The account changed: every share ends here, without a revoke of its own, and the dialog
   * (which lists the old account's shares) closes. */
  accountLeft(): void {
    this.epoch++;
    this.listed = null;
    this.busy = false;
    this.close();
    if (!this.live.size) return;
    this.publishers.stopAll();
    this.live.clear();
    this.changed();
  }

  isShared(sessionId: string): boolean {
    return this.live.has(sessionId);
  }

  /** Shared and streaming: a socket to the share service is open. */
  isLive(sessionId: string): boolean {
    return this.live.get(sessionId)?.state === "active";
  }

  /** The share of a tab as the page knows it (for tests in the real window). */
  shareOf(sessionId: string): LiveShare | undefined {
    return this.live.get(sessionId);
  }

  open(pane: ShareablePane): void {
    this.pane = pane;
    this.form = { password: "", emails: "", suffixes: "", allowInput: false, error: "", code: "" };
    if (!this.overlay) {
      this.overlay = h("div", { class: "kt-dialog kt-share" });
      this.overlay.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          this.close();
        }
      });
      document.body.append(this.overlay);
    }
    this.render();
    void this.loadList();
  }

  close(): void {
    this.overlay?.remove();
    this.overlay = null;
    this.pane = null;
  }

  /** The tab closed: its share ends with it. */
  paneClosed(sessionId: string): void {
    // Its create, if one is still at the service, is ended when it answers.
    if (this.creating.delete(sessionId)) this.busy = false;
    const s = this.live.get(sessionId);
    if (this.pane?.sessionId === sessionId) this.close();
    if (!s) return;
    this.publishers.paneClosed(sessionId);
    this.live.delete(sessionId);
    this.changed();
    invoke("share_revoke", { shareToken: s.token }).catch(() => {});
  }

  private async share(pane: ShareablePane): Promise<void> {
    const f = this.form!;
    const emails = parseList(f.emails);
    const suffixes = parseList(f.suffixes);
    f.error = listProblem(emails, "email") || listProblem(suffixes, "suffix");
    f.code = "";
    if (f.error) return this.render();
    this.busy = true;
    this.render();
    const { cols, rows } = pane.size();
    const epoch = this.epoch;
    const ticket = {};
    this.creating.set(pane.sessionId, ticket);
    const ours = (): boolean => {
      const mine = this.creating.get(pane.sessionId) === ticket;
      if (mine) this.creating.delete(pane.sessionId);
      return mine;
    };
    let created: CreatedShare;
    try {
      created = await invoke<CreatedShare>("share_create", {
        args: {
          sessionLabel: pane.label,
          hostLabel: pane.hostLabel,
          password: f.password,
          allowedEmails: emails,
          allowedEmailSuffixes: suffixes,
          allowInput: f.allowInput,
          cols,
          rows,
        },
      });
    } catch (e) {
      if (!ours()) return;
      if (epoch !== this.epoch) return this.accountChangedWhileSharing(pane);
      const failure = shareFailure(e);
      f.error = failure.words;
      f.code = failure.code;
      status.explain(`Share failed: ${failure.words}`, failure.detail, `tab:${pane.sessionId}`);
      this.busy = false;
      return this.render();
    }
    const paneOpen = ours();
    if (!paneOpen || epoch !== this.epoch) {
      // Nobody will stream it: ended at once (after an account change the sign-out may have
      // revoked it already, which answers "not found").
      invoke("share_revoke", { shareToken: created.share_token }).catch(() => {});
      if (paneOpen) this.accountChangedWhileSharing(pane);
      return;
    }
    this.busy = false;
    const problem = shareAddressProblem(created.ws_url);
    if (problem) {
      // Nothing can publish to it: the share is ended again at once.
      invoke("share_revoke", { shareToken: created.share_token }).catch(() => {});
      f.error = problem;
      f.code = "error";
      return this.render();
    }
    const s: LiveShare = {
      token: created.share_token,
      label: pane.label,
      url: created.share_url,
      allowInput: f.allowInput,
      state: "connecting",
      viewers: 0,
      problem: "",
    };
    this.live.set(pane.sessionId, s);
    this.publishers.start(
      pane,
      { wsUrl: created.ws_url, publisherToken: created.publisher_token, allowInput: f.allowInput },
      {
        onState: (st) => {
          const before = s.state;
          s.state = st;
          s.problem = this.publishers.get(pane.sessionId)?.problem ?? "";
          if (st !== before) {
            const scope = `tab:${pane.sessionId}`;
            // The bar says a share is live only once it streams.
            if (st === "active") status.info(`Sharing ${pane.label}: viewers can join through its link`, scope);
            else if (st === "unreachable" && before !== "unreachable")
              status.explain(`Could not reach the share service: ${pane.label} is not shared yet`, s.problem, scope);
            this.changed();
          }
          this.renderIfOpen(pane.sessionId);
        },
        onViewers: (n) => {
          s.viewers = n;
          this.renderIfOpen(pane.sessionId);
        },
        onRevoked: () => {
          if (this.live.get(pane.sessionId) !== s) return;
          this.live.delete(pane.sessionId);
          this.changed();
          status.info(`Sharing of ${pane.label} has ended.`, `tab:${pane.sessionId}`);
          this.renderIfOpen(pane.sessionId);
        },
      },
    );
    this.changed();
    this.render();
    void this.loadList();
  }

  private accountChangedWhileSharing(pane: ShareablePane): void {
    status.info(`${pane.label} was not shared: the account changed before the share was ready.`);
  }

  /** Ends a share: the one of this page's tab, or any other of the account. */
  private async revoke(token: string): Promise<void> {
    let label = "";
    for (const [sid, s] of this.live)
      if (s.token === token) {
        this.publishers.stop(sid);
        this.live.delete(sid);
        label = this.pane?.sessionId === sid ? this.pane.label : "";
        this.changed();
      }
    this.render();
    try {
      await invoke("share_revoke", { shareToken: token });
      status.info(label ? `Stopped sharing ${label}` : "Share revoked");
    } catch (e) {
      const failure = shareFailure(e);
      // Already gone at the service is what was wanted.
      if (failure.code !== "not_found") status.explain(`Revoking the share failed: ${failure.words}`, failure.detail);
    }
    await this.loadList();
  }

  private async loadList(): Promise<void> {
    const epoch = this.epoch;
    try {
      const list = await invoke<ShareSummary[]>("share_list");
      if (epoch !== this.epoch) return;
      this.listed = Array.isArray(list) ? list : [];
      this.listError = "";
    } catch (e) {
      if (epoch !== this.epoch) return;
      this.listError = shareFailure(e).words;
    }
    if (this.overlay) this.render();
  }

  private renderIfOpen(sessionId: string): void {
    if (this.overlay && this.pane?.sessionId === sessionId) this.render();
  }

  private render(): void {
    const pane = this.pane;
    if (!this.overlay || !pane) return;
    const s = this.live.get(pane.sessionId);
    const box = h(
      "div",
      { class: "kt-dialog-box kt-share-box", role: "dialog", "aria-modal": "true", "aria-label": `Share ${pane.label}` },
      h("h3", {}, `Share ${pane.label}`),
      s ? this.sharedView(s) : this.formView(pane),
      this.unended ? h("p", { class: "kt-share-unended kt-error", role: "alert" }, unendedText(this.unended)) : null,
      this.listView(),
      h("div", { class: "kt-actions" }, h("button", { type: "button", onclick: () => this.close() }, "Close")),
    );
    const focusedLabel = (document.activeElement as HTMLElement | null)?.getAttribute?.("aria-label");
    this.overlay.replaceChildren(box);
    const again = focusedLabel ? (box.querySelector(`[aria-label="${CSS.escape(focusedLabel)}"]`) as HTMLElement | null) : null;
    (again ?? (box.querySelector("input,button") as HTMLElement | null))?.focus();
  }

  private sharedView(s: LiveShare): HTMLElement {
    const link = h("input", { readOnly: true, value: s.url, "aria-label": "Viewer link", class: "kt-mono" });
    link.addEventListener("focus", () => link.select());
    const copy = h("button", { type: "button" }, "Copy link");
    copy.addEventListener("click", () => {
      invoke("clipboard_write_text", { text: s.url }).then(
        () => status.info("Viewer link copied"),
        (e) => status.error(e, "Copying the link"),
      );
    });
    return h(
      "div",
      { class: "kt-share-live", "data-state": s.state },
      h("label", { class: "kt-field" }, h("span", {}, "Viewer link"), h("div", { class: "kt-actions" }, link, copy)),
      h("p", { class: `kt-share-state${s.state === "unreachable" ? " kt-error" : ""}` }, shareStateText(s.state, s.viewers, s.problem)),
      h("p", {}, s.allowInput ? "Viewers may type into this terminal." : "Viewers can watch but not type."),
      h(
        "div",
        { class: "kt-actions" },
        h("button", { type: "button", class: "kt-danger", onclick: () => void this.revoke(s.token) }, "Stop sharing"),
      ),
    );
  }

  private formView(pane: ShareablePane): HTMLElement {
    const f = this.form!;
    const password = h("input", { type: "password", value: f.password, autocomplete: "new-password", "aria-label": "Password" });
    password.addEventListener("input", () => (f.password = password.value));
    const emails = h("textarea", { rows: 2, value: f.emails, "aria-label": "Allowed e-mail addresses" });
    emails.addEventListener("input", () => (f.emails = emails.value));
    const suffixes = h("textarea", { rows: 2, value: f.suffixes, "aria-label": "Allowed e-mail domains" });
    suffixes.addEventListener("input", () => (f.suffixes = suffixes.value));
    const allow = h("input", { type: "checkbox", checked: f.allowInput, "aria-label": "Viewers may type" });
    allow.addEventListener("change", () => (f.allowInput = allow.checked));
    const go = h("button", { type: "submit", class: "kt-primary", disabled: this.busy }, this.busy ? "Sharing…" : "Share");
    const form = h(
      "form",
      { class: "kt-share-form" },
      h("p", {}, "Anyone you allow can watch this terminal live through a link."),
      field("Password", password, "Viewers enter it before they see the terminal; leave it empty for none."),
      field("Allowed e-mail addresses", emails, "One per line. Leave both lists empty to let anyone with the link view."),
      field("Allowed e-mail domains", suffixes, "example.com lets every address at that domain view."),
      h("label", { class: "kt-check" }, allow, h("span", {}, "Viewers may type into this terminal")),
      f.error
        ? h("div", { class: "kt-share-error", role: "alert", "data-code": f.code }, h("strong", {}, "Share failed"), h("p", {}, f.error))
        : null,
      h("div", { class: "kt-actions" }, go),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (!this.busy) void this.share(pane);
    });
    return form;
  }

  /** A share this window publishes is live by its own connection; the list read from the
   * service may be older than that. */
  private streaming(x: ShareSummary): boolean {
    for (const s of this.live.values()) if (s.token === x.share_token) return s.state === "active";
    return x.publisher_online;
  }

  private listView(): HTMLElement {
    const items = (this.listed ?? []).map((x) =>
      h(
        "li",
        { "data-token": x.share_token.slice(0, 8) },
        h("span", {}, `${x.host_label || "Terminal"}${x.session_label ? ` — ${x.session_label}` : ""}`),
        h("small", {}, this.streaming(x) ? "live" : "not streaming"),
        h("button", { type: "button", onclick: () => void this.revoke(x.share_token) }, "Revoke"),
      ),
    );
    return h(
      "section",
      { class: "kt-share-list" },
      h("h4", {}, "Your active shares"),
      this.listError
        ? h("p", { class: "kt-error", role: "alert" }, this.listError)
        : this.listed === null
          ? h("p", {}, "Loading…")
          : items.length
            ? h("ul", {}, ...items)
            : h("p", {}, "None."),
    );
  }
}
