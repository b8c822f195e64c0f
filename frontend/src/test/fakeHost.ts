// A scripted stand-in for the shell's injected bridge (jsdom).
import type { WindowLabel } from "../lib/host";
import { pageBridge } from "./pageBridge";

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
    window.__QUILLORY_HOST__ = Object.freeze(pageBridge(this.label, (cmd, args) => this.answer(cmd, args)));
    return this;
  }

  private async answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (cmd === "plugin:event|listen" && !this.handlers[cmd]) {
      const id = this.nextId++;
      this.listeners.set(id, String(args.event));
      return id;
    }
    if (cmd === "plugin:event|unlisten" && !this.handlers[cmd]) {
      this.listeners.delete(Number(args.eventId));
      return null;
    }
    const h = this.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return await h(args);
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
