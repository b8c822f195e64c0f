import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { pageBridge } from "../../src/test/pageBridge";

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

export interface LaunchOptions {
  /** "MAP host:443 127.0.0.1:port" rules that send the test origins to the stand-ins. */
  hostRules?: string[];
  /** Base64 SHA-256 of the stand-in CA's SubjectPublicKeyInfo: only chains with it are trusted. */
  trustedSpki?: string[];
}

export async function launchBrowser(opts: LaunchOptions = {}): Promise<Browser> {
  const args = [...CHROMIUM_FLAGS];
  if (opts.hostRules?.length) args.push(`--host-resolver-rules=${opts.hostRules.join(",")}`);
  if (opts.trustedSpki?.length) args.push(`--ignore-certificate-errors-spki-list=${opts.trustedSpki.join(",")}`);
  return chromium.launch({
    executablePath: process.env.QUILLORY_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args,
    handleSIGINT: true,
    handleSIGTERM: true,
    handleSIGHUP: true,
  });
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface HostCall {
  label: string;
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * A scripted desktop shell for one browser context: every page gets a
 * `window.__QUILLORY_HOST__` (installed before its scripts run) whose calls are
 * answered here in the test, and events are delivered through the same
 * `__dispatch` over `window.__QUILLORY_EVENTS__` as the real shell's.
 */
export class FakeShell {
  calls: HostCall[] = [];
  private handlers = new Map<string, Handler>();
  private nextListenerId = 1;
  listeners = new Map<number, { label: string; event: string }>();
  private waiters: Array<() => void> = [];

  constructor(public context: BrowserContext) {}

  static async create(browser: Browser): Promise<FakeShell> {
    const context = await browser.newContext({ permissions: ["clipboard-read", "clipboard-write"] });
    const shell = new FakeShell(context);
    await context.exposeBinding("__fakeShellInvoke", async (_src, call: HostCall) => shell.answer(call));
    // The bridge object is the one the jsdom fake uses, sent into the page as source text.
    await context.addInitScript({
      content: `(() => {
        const label = location.pathname === "/splashscreen" ? "splashscreen"
          : location.pathname === "/notifications" ? "notifications" : "main";
        const binding = window.__fakeShellInvoke;
        const send = (cmd, args) => binding({ label, cmd, args }).then((r) => {
          if (r.err !== undefined) throw r.err;
          return r.ok;
        });
        const host = (${pageBridge.toString()})(label, send);
        Object.defineProperty(window, "__QUILLORY_HOST__", { value: Object.freeze(host), writable: false });
      })();`,
    });
    shell.on("plugin:app|version", "0.9.0").on("plugin:app|identifier", "in.quillory.app");
    return shell;
  }

  /** Answers `cmd` with a value, or with the result of a function of the arguments; a thrown string rejects. */
  on(cmd: string, reply: unknown): this {
    this.handlers.set(cmd, typeof reply === "function" ? (reply as Handler) : () => reply);
    return this;
  }

  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  private async answer(call: HostCall): Promise<{ ok?: unknown; err?: string }> {
    this.calls.push(call);
    this.waiters.splice(0).forEach((w) => w());
    if (call.cmd === "plugin:event|listen") {
      const id = this.nextListenerId++;
      this.listeners.set(id, { label: call.label, event: String(call.args.event) });
      return { ok: id };
    }
    if (call.cmd === "plugin:event|unlisten") {
      this.listeners.delete(Number(call.args.eventId));
      return { ok: null };
    }
    const h = this.handlers.get(call.cmd);
    if (!h) return { err: `Command ${call.cmd} not found` };
    try {
      const v = await h(call.args);
      return { ok: v === undefined ? null : v };
    } catch (e) {
      return { err: typeof e === "string" ? e : String(e) };
    }
  }

  /** Sends an event to every page of the context, as the shell's emit does. */
  async emit(name: string, payload: unknown = null) {
    for (const page of this.context.pages())
      await page.evaluate(
        ([n, p]) =>
          (window as unknown as { __QUILLORY_HOST__?: { __dispatch(n: string, p: unknown): void } }).__QUILLORY_HOST__?.__dispatch(n, p),
        [name, payload] as [string, unknown],
      );
  }

  callsOf(cmd: string): HostCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Resolves once `pred` holds over the calls so far (checked after every call). */
  async waitFor(pred: (calls: HostCall[]) => boolean, timeoutMs = 15_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (!pred(this.calls)) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting; calls: ${this.calls.map((c) => c.cmd).join(", ")}`);
      await new Promise<void>((r) => {
        const t = setTimeout(r, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }

  async newPage(url: string): Promise<Page> {
    const page = await this.context.newPage();
    page.on("pageerror", (e) => console.error("page error:", e));
    await page.goto(url);
    return page;
  }
}
