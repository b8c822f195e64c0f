// A scripted stand-in for the shell's injected bridge, with the same `__dispatch`
// over `window.__QUILLORY_EVENTS__` as the real one.
import type { WindowLabel } from "../lib/host";

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeHost {
  calls: Call[] = [];
  handlers: Record<string, CommandHandler> = {};
  private nextId = 1;
  listeners = new Map<number, string>();

  constructor(public label: WindowLabel = "main") {}

  /** Answers `cmd` with `handler`; a handler that throws rejects the call with the thrown text. */
  on(cmd: string, handler: CommandHandler | unknown): this {
    this.handlers[cmd] =
      typeof handler === "function" ? (handler as CommandHandler) : () => handler;
    return this;
  }

  /** Rejects `cmd` with the plain-string error text, as the shell does. */
  fail(cmd: string, text: string): this {
    this.handlers[cmd] = () => {
      throw text;
    };
    return this;
  }

  install(): this {
    const self = this;
    const obj = {
      label: this.label,
      async invoke(cmd: string, args: Record<string, unknown> = {}) {
        self.calls.push({ cmd, args });
        if (cmd === "plugin:event|listen" && !self.handlers[cmd]) {
          const id = self.nextId++;
          self.listeners.set(id, String(args.event));
          return id;
        }
        if (cmd === "plugin:event|unlisten" && !self.handlers[cmd]) {
          self.listeners.delete(Number(args.eventId));
          return null;
        }
        const h = self.handlers[cmd];
        if (!h) throw `Command ${cmd} not found`;
        return await h(args);
      },
      __dispatch(name: string, payload: unknown) {
        const t = window.__QUILLORY_EVENTS__ && window.__QUILLORY_EVENTS__[name];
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
    window.__QUILLORY_HOST__ = Object.freeze(obj);
    return this;
  }

  emit(name: string, payload: unknown = null) {
    window.__QUILLORY_HOST__!.__dispatch!(name, payload);
  }

  /** Number of live host-side subscriptions to `event`. */
  listening(event: string): number {
    return [...this.listeners.values()].filter((e) => e === event).length;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"));
  }
}

export function uninstallHost() {
  delete window.__QUILLORY_HOST__;
  delete window.__QUILLORY_EVENTS__;
}
