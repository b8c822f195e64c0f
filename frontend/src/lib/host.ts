// The only module that touches the desktop shell's injected bridge objects:
// `window.__QUILLORY_HOST__` (calls) and `window.__QUILLORY_EVENTS__` (the handler
// table the shell's `__dispatch` looks events up in).

export type WindowLabel = "main" | "splashscreen" | "notifications";

export interface QuilloryHost {
  readonly label: WindowLabel;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  __dispatch?(name: string, payload: unknown): void;
}

type Handler = (payload: unknown) => void;
type EventTable = Record<string, Record<string, Handler>>;

declare global {
  interface Window {
    __QUILLORY_HOST__?: QuilloryHost;
    __QUILLORY_EVENTS__?: EventTable;
  }
}

function host(): QuilloryHost {
  const h = window.__QUILLORY_HOST__;
  if (!h) throw new Error("The desktop host bridge is not available");
  return h;
}

// The shell rejects with the error text as a plain string; keep it a string so
// callers can show `${err}` and compare texts, and turn anything else into text.
function asErrorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  let h: QuilloryHost;
  try {
    h = host();
  } catch (e) {
    throw asErrorText(e);
  }
  try {
    return (await h.invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw asErrorText(e);
  }
}

function eventTable(): EventTable {
  if (!window.__QUILLORY_EVENTS__) window.__QUILLORY_EVENTS__ = {};
  return window.__QUILLORY_EVENTS__;
}

/** Subscribes to a host event; resolves with the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const id = await invoke<number>("plugin:event|listen", { event });
  const table = eventTable();
  (table[event] ??= {})[String(id)] = handler as Handler;
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    const t = eventTable()[event];
    if (t) {
      delete t[String(id)];
      if (Object.keys(t).length === 0) delete eventTable()[event];
    }
    invoke("plugin:event|unlisten", { event, eventId: id }).catch((e) =>
      console.error("Failed to unlisten:", e),
    );
  };
}

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function getIdentifier(): Promise<string> {
  return invoke<string>("plugin:app|identifier");
}

/** The window's label; the path decides when the bridge is absent (plain browser). */
export function windowLabel(): string {
  const h = window.__QUILLORY_HOST__;
  if (h) return h.label;
  const p = window.location.pathname;
  if (p === "/splashscreen") return "splashscreen";
  if (p === "/notifications") return "notifications";
  return "main";
}
