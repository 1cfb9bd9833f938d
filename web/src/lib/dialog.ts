// In-page dialogs in place of the browser's confirm and prompt: drawn like the rest of the
// window (and under automation too), one at a time, Escape or Cancel answering "no".
import { h } from "./dom";

export interface Choice<T extends string> {
  value: T;
  label: string;
  kind?: "primary" | "danger";
}

interface Open {
  title: string;
  text?: string;
  input?: { value: string; label: string; check?: (v: string) => string; selectEnd?: number };
  choices: Choice<string>[];
}

let current: Promise<unknown> = Promise.resolve();

/** Shows one dialog; resolves with the chosen value (and the input's text), null on cancel. */
function show(o: Open): Promise<{ choice: string; value: string } | null> {
  const run = (): Promise<{ choice: string; value: string } | null> =>
    new Promise((resolve) => {
      const back = document.activeElement as HTMLElement | null;
      const err = h("p", { class: "kt-error", role: "alert" });
      const input = o.input ? h("input", { value: o.input.value, "aria-label": o.input.label, autocomplete: "off" }) : null;
      const done = (r: { choice: string; value: string } | null) => {
        overlay.remove();
        back?.focus?.();
        resolve(r);
      };
      const pick = (c: string) => {
        const value = input ? input.value.trim() : "";
        const why = input && o.input?.check ? o.input.check(value) : "";
        if (why) {
          err.textContent = why;
          input?.focus();
          return;
        }
        done({ choice: c, value });
      };
      const buttons = o.choices.map((c) =>
        h("button", { type: "button", class: c.kind ? `kt-${c.kind}` : "", "data-choice": c.value, onclick: () => pick(c.value) }, c.label),
      );
      const cancel = h("button", { type: "button", onclick: () => done(null) }, "Cancel");
      const box = h(
        "form",
        { class: "kt-dialog-box", role: "dialog", "aria-modal": "true", "aria-label": o.title },
        h("h3", {}, o.title),
        o.text ? h("p", {}, o.text) : null,
        input ? h("label", { class: "kt-field" }, h("span", {}, o.input!.label), input) : null,
        err,
        h("div", { class: "kt-actions" }, ...buttons, cancel),
      );
      box.addEventListener("submit", (e) => {
        e.preventDefault();
        pick(o.choices[0].value);
      });
      box.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          done(null);
        }
      });
      const overlay = h("div", { class: "kt-dialog" }, box);
      document.body.append(overlay);
      if (input) {
        input.focus();
        if (o.input?.selectEnd === undefined) input.select();
        else input.setSelectionRange(0, o.input.selectEnd);
      } else (buttons.find((b) => !b.classList.contains("kt-danger")) ?? cancel).focus(); // a safe default for Enter
    });
  const next = current.then(run, run);
  current = next.catch(() => {});
  return next;
}

/** Yes or no; `yes` names the action ("Delete"). */
export async function confirmDialog(title: string, text: string, yes: string, danger = false): Promise<boolean> {
  return (await show({ title, text, choices: [{ value: "yes", label: yes, kind: danger ? "danger" : "primary" }] })) !== null;
}

/** A line of text; null on cancel. `check` returns why a value is refused ("" when fine);
 * `selectEnd` selects only the text before it (a file's name without its extension). */
export async function promptDialog(
  title: string,
  label: string,
  value = "",
  check?: (v: string) => string,
  selectEnd?: number,
): Promise<string | null> {
  const r = await show({ title, input: { value, label, check, selectEnd }, choices: [{ value: "ok", label: "OK", kind: "primary" }] });
  return r ? r.value : null;
}

/** One of several answers; null on cancel. */
export async function choiceDialog<T extends string>(title: string, text: string, choices: Choice<T>[]): Promise<T | null> {
  const r = await show({ title, text, choices });
  return r ? (r.choice as T) : null;
}
