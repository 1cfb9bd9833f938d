// Sign-in screen: provider choice, the browser hand-off, waiting with cancel; user and credits.
import { invoke, listen, sh } from "../lib/api";
import { busy, h } from "../lib/dom";
import { creditsText, errorText, loggedOutText, plainText, SESSION_ENDED, signedOutText, type CreditsInfo, type UnsentAtSignOut } from "../lib/format";
import { Latest } from "../lib/latest";
import { status } from "../lib/status";

const PROVIDERS: [string, string][] = [
  ["google", "Continue with Google"],
  ["apple", "Continue with Apple"],
  ["azure", "Continue with e-mail"],
];

interface UserInfo {
  email: string | null;
  userName: string | null;
}

function describeUser(u: UserInfo | null): HTMLElement {
  const dl = h("dl", { class: "kt-props" });
  if (u?.userName) dl.append(h("dt", {}, "Name"), h("dd", {}, u.userName));
  dl.append(h("dt", {}, "E-mail"), h("dd", {}, u?.email ?? "not known yet"));
  return dl;
}

export class AccountScreen {
  readonly el = h("div", { class: "kt-panel" });
  signedIn = false;
  /** The last sign-out was the service ending the session, and nobody has signed in since. */
  sessionEnded = false;
  private credits = h("p", { class: "kt-credits" });
  private notice = "";
  /** What the last sign-out could not send: it waits on this device. */
  private unsentAtSignOut: UnsentAtSignOut | null = null;
  private readonly reads = new Latest();

  constructor(private readonly onChange: (signedIn: boolean) => void) {
    listen<CreditsInfo>("auth:creditsUpdated", (c) => this.showCredits(c));
    // A sign-in finished elsewhere (a second launch's link), or the backend ended the session.
    listen("auth:loggedIn", () => void this.load());
    listen<UnsentAtSignOut>("sync:signOutUnsent", (p) => (this.unsentAtSignOut = p ?? null));
    listen("auth:loggedOut", (p) => {
      this.notice = loggedOutText(p);
      this.sessionEnded = this.notice === SESSION_ENDED;
      if (this.notice !== "Signed out") status.error(this.notice);
      void this.load();
    });
  }

  private showCredits(c: CreditsInfo | null): void {
    const t = creditsText(c);
    if (t) this.credits.textContent = t;
  }

  /** Asks the backend whether someone is signed in (a session may have been set elsewhere);
   * tells the frame when that changed, without drawing the screen again. */
  async check(): Promise<void> {
    let now: boolean;
    try {
      now = await invoke<boolean>("auth_is_authenticated");
    } catch {
      return;
    }
    await this.noteEnded(now);
    if (now !== this.signedIn) {
      this.signedIn = now;
      this.onChange(now);
    }
  }

  /** Signed out: was it the service ending the session (said after a restart too)? `asked` is
   * the question already under way. */
  private async noteEnded(signedIn: boolean, asked?: Promise<boolean>): Promise<void> {
    if (signedIn) {
      this.sessionEnded = false;
      return;
    }
    try {
      if (await (asked ?? invoke<boolean>("auth_logout_expired"))) this.sessionEnded = true;
    } catch {
      // Not known: nothing is claimed.
    }
  }

  async load(): Promise<void> {
    const newest = this.reads.begin();
    let signedIn: boolean;
    // Asked beside the sign-in state, whose answer says whether it is needed: the screen waits
    // for one round trip, not two.
    const ended = invoke<boolean>("auth_logout_expired");
    ended.catch(() => {});
    try {
      signedIn = await invoke<boolean>("auth_is_authenticated");
    } catch (e) {
      if (!newest()) return;
      this.el.replaceChildren(h("h2", {}, "Account"), h("p", { class: "kt-error" }, status.error(e, "Account")));
      return;
    }
    if (!newest()) return;
    this.signedIn = signedIn;
    await this.noteEnded(this.signedIn, ended);
    this.onChange(this.signedIn);
    if (this.signedIn) await this.renderUser();
    else this.renderSignIn();
  }

  private renderSignIn(): void {
    const err = h("p", { class: "kt-error", role: "alert" });
    const buttons = PROVIDERS.map(([p, label]) => {
      const b = h("button", { class: "kt-primary kt-wide", "data-provider": p }, label);
      b.addEventListener("click", () => void this.signIn(p, err));
      return b;
    });
    const said = this.notice || (this.sessionEnded ? SESSION_ENDED : "");
    const notice = said ? h("p", { class: "kt-notice", "data-account-notice": "" }, said) : null;
    this.notice = "";
    this.el.replaceChildren(
      h("h2", {}, "Sign in"),
      notice ?? "",
      h("p", {}, "Sign in to keep your hosts, the vault and terminals: they belong to your account."),
      ...buttons,
      err,
    );
    buttons[0].focus();
  }

  private async signIn(provider: string, err: HTMLElement): Promise<void> {
    err.textContent = "";
    const cancel = h("button", {}, "Cancel");
    const waiting = h("div", { class: "kt-waiting" },
      h("p", {}, "Finish signing in in your browser. This window continues by itself."),
      h("progress", {}),
      h("p", { class: "kt-hint" },
        "If the browser does not hand you back: choose \u201cOpen KesTerminal\u201d when the browser asks, " +
          "and allow it to open this kind of link. Otherwise cancel here and sign in again."),
      cancel,
    );
    cancel.addEventListener("click", () => void invoke("auth_login_cancel").catch((e) => status.error(e, "Cancelling")));
    try {
      const url = await invoke<string>("auth_login_start", { provider });
      this.el.replaceChildren(h("h2", {}, "Signing in…"), waiting, err);
      cancel.focus();
      await sh().opener.openUrl(url).catch((e) => {
        waiting.append(h("p", {}, "Open this address in a browser: ", h("code", {}, url)));
        status.error(e, "Opening the browser");
      });
      await invoke("auth_await_callback", { reauthOnly: false });
      status.info("Signed in", "account");
      await this.load();
    } catch (e) {
      this.renderSignIn();
      const raw = errorText(e);
      // The person's own cancel brings the choices back; it is not an error.
      if (raw === "login_cancelled") return;
      const words = plainText(raw);
      (this.el.querySelector(".kt-error") as HTMLElement).textContent = status.explain(
        words === raw ? `Signing in: ${raw}` : words,
        raw,
        "account",
      );
    }
  }

  private async renderUser(): Promise<void> {
    // Its replies belong to this account's screen: a sign-out or a later load makes them stale.
    const current = this.reads.begin();
    const user = h("div", {}, "Loading…");
    this.credits.textContent = "Loading…";
    const logout = h("button", {}, "Sign out");
    const err = h("p", { class: "kt-error", role: "alert" });
    logout.addEventListener("click", () =>
      void busy(logout, async () => {
        this.unsentAtSignOut = null;
        this.reads.begin();
        await invoke("auth_clear_session");
        status.info(signedOutText(this.unsentAtSignOut));
        await this.load();
      }, (x) => (err.textContent = status.error(x, "Signing out"))),
    );
    this.el.replaceChildren(h("h2", {}, "Account"), user, h("h3", {}, "Credits"), this.credits, err, h("div", { class: "kt-actions" }, logout));
    invoke<UserInfo>("auth_get_user_info")
      .then((v) => current() && user.replaceChildren(describeUser(v)))
      .catch((e) => current() && user.replaceChildren(h("p", { class: "kt-error" }, status.error(e, "User details"))));
    // The cached values come at once; fresh ones follow as "auth:creditsUpdated".
    invoke<CreditsInfo>("auth_get_credits")
      .then((v) => {
        if (current() && this.credits.textContent === "Loading…") this.credits.textContent = creditsText(v) ?? "Updating…";
      })
      .catch((e) => current() && (this.credits.textContent = status.error(e, "Credits")));
  }
}
