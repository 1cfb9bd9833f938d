// Settings: the application's own updates (status, check, install, reinstall) and the feedback
// form with its optional log bundle. The status follows "update-status" and a 30 s poll.
import { confirmDialog } from "../lib/dialog";
import { invoke, listen } from "../lib/api";
import { busy, field, h } from "../lib/dom";
import { status } from "../lib/status";
import { errorText, plainText } from "../lib/format";

export interface UpdateStatus {
  checking: boolean;
  available: boolean;
  downloading: boolean;
  downloaded: boolean;
  installing: boolean;
  version: string | null;
  progress: number | null;
  error: string | null;
}

interface CheckResult {
  available: boolean;
  version: string | null;
  skipped_in_flight?: boolean;
  no_manifest?: boolean;
}

interface FeedbackResult {
  success: boolean;
  feedback_id: string | null;
  error: string | null;
  log_upload_error?: string;
  dump_count: number;
}

/** One line saying where the update stands. */
export function describeUpdate(s: UpdateStatus): string {
  if (s.installing) return `Installing version ${s.version ?? "?"}; the application restarts when it is done`;
  if (s.downloaded) return `Version ${s.version ?? "?"} is ready to install`;
  if (s.downloading) return `Downloading version ${s.version ?? "?"}: ${Math.floor(s.progress ?? 0)}%`;
  if (s.checking) return "Checking for updates…";
  if (s.available) return `Version ${s.version ?? "?"} is available`;
  return "This is the latest version";
}

/** What the person can do about a feedback failure, from the words of the error. */
export function feedbackHint(text: string): string {
  const t = text.toLowerCase();
  if (t === "description is required") return "Description is required: say what happened, then send it.";
  if (t.startsWith("description too long")) return "The description is too long: at most 5000 characters.";
  if (t.includes("no log files")) return "There were no log files to attach; the feedback itself was sent.";
  if (t.includes("timeout") || t.includes("etimedout")) return "The upload took too long. Try again on a faster connection.";
  if (["network", "fetch", "econn", "enotfound", "client build"].some((w) => t.includes(w)))
    return "The network could not be reached. Check the connection and try again.";
  if (["401", "403", "unauthorized", "forbidden", "not authenticated"].some((w) => t.includes(w)))
    return "Sign in to send logs with your feedback.";
  if (/http 5\d\d/.test(t)) return "The service had a problem. Try again later.";
  if (t.includes("compress failed") || t.includes("read zip failed")) return "The logs could not be packed.";
  return "";
}

/** What a reinstall that did not start means, and what the person can do instead. */
export function reinstallText(raw: string): string {
  if (raw.includes("no usable version manifest"))
    return "There is nothing to reinstall: the update channel offers no version right now. Try again later.";
  if (raw.startsWith("Reinstall unavailable"))
    return "There is nothing to reinstall: the update channel offers only an older version than this one. This version stays as it is.";
  if (raw.startsWith("Another update operation"))
    return "An update is already being checked or downloaded. Try again when it has finished.";
  const words = plainText(raw);
  return words !== raw ? `The reinstall did not start: ${words}` : "The reinstall did not start. The Log panel has the details.";
}

/** A feedback failure in words: the hint, else the shared wording, else a plain "try again". */
function feedbackWords(raw: string): string {
  const words = plainText(raw);
  return feedbackHint(raw) || (words !== raw ? words : "Try again later.");
}

export class UpdatesPanel {
  readonly el = h("section", { class: "kt-form kt-updates", "aria-label": "Updates" });
  private state: UpdateStatus | null = null;
  private timer: number | undefined;
  private reinstallNote: { text: string; error: boolean } | null = null;

  constructor() {
    listen<UpdateStatus>("update-status", (s) => this.show(s));
    listen<string>("update:installFailed", (e) => status.error(e, "Installing the update"));
  }

  async load(): Promise<void> {
    try {
      this.show(await invoke<UpdateStatus>("update_get_info"));
    } catch (e) {
      status.error(e, "Reading the update status");
    }
    if (this.timer === undefined)
      this.timer = window.setInterval(() => void invoke<UpdateStatus>("update_get_info").then((s) => this.show(s), () => {}), 30000);
  }

  private show(s: UpdateStatus): void {
    this.state = s;
    const check = h("button", { "data-update-check": "", disabled: s.checking || s.downloading || s.installing }, "Check for updates");
    check.addEventListener("click", () =>
      void busy(check, async () => {
        const r = await invoke<CheckResult>("update_check");
        if (r.no_manifest) status.info("The update channel offers no version right now");
        else if (!r.available) status.info("This is the latest version");
        else status.info(`Version ${r.version ?? "?"} found; downloading it`);
      }, (e) => status.error(e, "Checking for updates")),
    );
    const install = h("button", { "data-update-install": "", class: "kt-primary" }, "Restart to install");
    install.addEventListener("click", () =>
      void busy(install, async () => {
        await invoke("update_restart_and_install");
      }, (e) => status.error(e, "Installing the update")),
    );
    const reinstall = h("button", { "data-update-reinstall": "" }, "Reinstall this version");
    reinstall.addEventListener("click", async () => {
      // What the channel offers first: there is no question to ask when it offers nothing.
      let offered: CheckResult;
      try {
        reinstall.disabled = true;
        offered = await invoke<CheckResult>("update_check");
      } catch (e) {
        const raw = errorText(e);
        this.reinstallNote = { text: status.explain(reinstallText(raw), raw, "update"), error: true };
        if (this.state) this.show(this.state);
        return;
      } finally {
        reinstall.disabled = false;
      }
      if (offered.no_manifest || offered.available) {
        this.reinstallNote = {
          text: offered.available
            ? `There is nothing to reinstall: version ${offered.version ?? "?"} is newer and is being downloaded.`
            : reinstallText("The update channel returned no usable version manifest."),
          error: false,
        };
        if (this.state) this.show(this.state);
        return;
      }
      if (!(await confirmDialog("Reinstall?", "Download this version again and reinstall it? The application restarts.", "Reinstall")))
        return;
      // The outcome is said beside the button: the panel is drawn again as the status moves.
      this.reinstallNote = { text: "Reinstalling: downloading this version again…", error: false };
      if (this.state) this.show(this.state);
      try {
        await invoke("update_reinstall_current");
        this.reinstallNote = { text: "The reinstall is under way: the application restarts when it is installed.", error: false };
        status.info("Reinstalling this version", "update");
      } catch (e) {
        const raw = errorText(e);
        this.reinstallNote = { text: status.explain(reinstallText(raw), raw, "update"), error: true };
      }
      if (this.state) this.show(this.state);
    });
    const idle = !s.checking && !s.downloading && !s.downloaded && !s.installing;
    this.el.replaceChildren(
      h("h3", {}, "Updates"),
      h("p", { "data-update-state": "" }, describeUpdate(s)),
      ...(s.downloading ? [h("progress", { max: 100, value: s.progress ?? 0, "data-update-progress": "" })] : []),
      ...(s.error ? [h("p", { class: "kt-error", "data-update-error": "" }, plainText(s.error))] : []),
      h("div", { class: "kt-actions" }, check, s.downloaded && !s.installing ? install : null, idle ? reinstall : null),
      this.reinstallNote
        ? h("p", { class: this.reinstallNote.error ? "kt-error" : "", "data-update-reinstall-result": "" }, this.reinstallNote.text)
        : "",
    );
  }

  current(): UpdateStatus | null {
    return this.state;
  }
}

export class FeedbackForm {
  readonly el = h("section", { class: "kt-form kt-feedback", "aria-label": "Feedback", id: "kt-feedback" });

  constructor() {
    const text = h("textarea", { rows: 5, maxLength: 5000, "data-feedback-text": "", "aria-label": "Feedback" });
    const attach = h("input", { type: "checkbox", checked: true, "data-feedback-logs": "" });
    const result = h("p", { "data-feedback-result": "", role: "status" });
    const send = h("button", { class: "kt-primary", "data-feedback-send": "" }, "Send feedback");
    // A failure was about the text as it was: editing it lets the line go.
    text.addEventListener("input", () => {
      if (result.classList.contains("kt-error")) {
        result.className = "";
        result.textContent = "";
      }
    });
    send.addEventListener("click", () =>
      void busy(send, async () => {
        result.className = "";
        // Nothing to send: said on the form, nothing asked of the service.
        if (!text.value.trim()) {
          result.className = "kt-error";
          result.textContent = feedbackHint("Description is required");
          text.focus();
          return;
        }
        result.textContent = "Sending…";
        const r = await invoke<FeedbackResult>("feedback_submit", {
          request: { description: text.value, attach_log: attach.checked },
        });
        if (!r.success) {
          result.className = "kt-error";
          const raw = r.error ?? "";
          result.textContent = status.explain(`The feedback was not sent. ${feedbackWords(raw)}`, raw, "feedback");
          return;
        }
        text.value = "";
        const why = r.log_upload_error;
        // A sent report settles the failures before it; the logs' own trouble is said once, here.
        status.info("Feedback sent", "feedback");
        result.textContent = `Thank you, your feedback was sent.${why ? ` The logs were not attached. ${feedbackWords(why)}` : ""}`;
      }, (e) => {
        result.className = "kt-error";
        result.textContent = status.error(e, "Sending feedback", "feedback");
      }),
    );
    this.el.append(
      h("h3", {}, "Send feedback"),
      field("What happened?", text),
      h("label", { class: "kt-check" }, attach, "Attach the application's logs"),
      h("div", { class: "kt-actions" }, send),
      result,
    );
  }

  focus(): void {
    this.el.scrollIntoView();
    this.el.querySelector("textarea")?.focus();
  }
}
