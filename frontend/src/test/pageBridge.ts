// The page-side bridge object of the test shells: `invoke` hands each call to
// `send`, `__dispatch` delivers an event to the handlers in
// `window.__QUILLORY_EVENTS__`, as the desktop shell's injected script does.
// Used by the jsdom fake and, as source text, by the browser fake: keep it
// self-contained (no imports, no outside names).
import type { QuilloryHost, WindowLabel } from "../lib/host";

export type Send = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export function pageBridge(label: WindowLabel, send: Send): QuilloryHost {
  return {
    label,
    invoke(cmd: string, args?: Record<string, unknown>) {
      return send(cmd, args ?? {});
    },
    __dispatch(name: string, payload: unknown) {
      const w = window as unknown as { __QUILLORY_EVENTS__?: Record<string, Record<string, (p: unknown) => void>> };
      const t = w.__QUILLORY_EVENTS__ && w.__QUILLORY_EVENTS__[name];
      if (t)
        for (const h of Object.values(t)) {
          try {
            h(payload);
          } catch (e) {
            console.error(e);
          }
        }
    },
  };
}
