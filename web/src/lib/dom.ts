// Tiny DOM helpers: the interface builds its elements by hand.
import { passwordErrorOutlived } from "./format";

type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Record<string, unknown> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = String(v);
    else if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v as EventListener);
    else if (k in e && k !== "list") (e as unknown as Record<string, unknown>)[k] = v;
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function clear(e: Element): void {
  while (e.firstChild) e.removeChild(e.firstChild);
}

/** A labelled form field, with room for its own message, which goes once the field is edited:
 * it was about what the field held before. */
export function field(label: string, input: HTMLElement, hint?: string): HTMLElement {
  const slot = h("small", { class: "kt-field-error", role: "alert" });
  const edited = () => {
    if (!slot.textContent) return;
    slot.textContent = "";
    input.removeAttribute("aria-invalid");
  };
  input.addEventListener("input", edited);
  input.addEventListener("change", edited);
  return h("label", { class: "kt-field" }, h("span", {}, label), input, hint ? h("small", {}, hint) : null, slot);
}

/** Takes a new-password form's error back while the person types what meets it. */
export function settlePasswordError(err: HTMLElement, password: HTMLInputElement, repeated: HTMLInputElement): void {
  const typed = () => {
    if (passwordErrorOutlived(err.textContent ?? "", password.value, repeated.value)) err.textContent = "";
  };
  password.addEventListener("input", typed);
  repeated.addEventListener("input", typed);
}

/** Puts each message beside its field ("" clears it); true when every field is fine. */
export function fieldMessages(checks: [HTMLElement, string][]): boolean {
  let first: HTMLElement | null = null;
  for (const [input, msg] of checks) {
    const slot = input.closest(".kt-field")?.querySelector(".kt-field-error");
    if (slot) slot.textContent = msg;
    input.setAttribute("aria-invalid", String(!!msg));
    if (msg && !first) first = input;
  }
  first?.focus();
  return !first;
}

/** Runs an async action with its button disabled, reporting failure through onError. */
export async function busy(btn: HTMLButtonElement | null, fn: () => Promise<void>, onError: (e: unknown) => void) {
  if (btn) btn.disabled = true;
  try {
    await fn();
  } catch (e) {
    onError(e);
  } finally {
    if (btn) btn.disabled = false;
  }
}

const following = new WeakMap<object, ReturnType<typeof setInterval>>();

/** Calls `tick` every `ms` while `el` is in the document, once per owner: a second call while it
 * runs does nothing, and the timer ends by itself once the element has left the page. */
export function whileShown(owner: object, el: Element, ms: number, tick: () => void): void {
  if (following.has(owner)) return;
  const timer = setInterval(() => {
    if (el.isConnected) return tick();
    clearInterval(timer);
    following.delete(owner);
  }, ms);
  following.set(owner, timer);
}
