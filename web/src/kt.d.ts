// The bridge that the desktop shell injects at document start (window.__KT__).
export interface KtBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown, event: string) => void): () => void;
  emit(event: string, payload?: unknown): Promise<void>;
  channel(cb: (message: unknown) => void): string;
}

declare global {
  interface Window {
    __KT__?: KtBridge;
  }
}
