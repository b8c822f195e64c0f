import { spawn, type ChildProcess } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { E2E_BACKEND_HOST, E2E_ENROLMENT_HOST } from "./origins.ts";

const MAIN = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../../../tests/peers/fake_enrolment/main.py",
);

export interface Registration {
  id: string;
  code: string;
  workspace_slug: string;
  name: string;
  state: string;
  host_token?: string;
  quillory_host_token?: string;
}

export interface StandInState {
  registrations: Registration[];
  auth_mode: string | number;
  requests: Array<{ method: string; path: string; origin: string | null; authorization: string | null; body: unknown }>;
}

/** The enrolment stand-in (also answering the backend's token check) as a child process. */
export class EnrolmentStandIn {
  private constructor(
    private proc: ChildProcess,
    private dir: string,
    readonly port: number,
    readonly controlPort: number,
    readonly spki: string,
  ) {}

  static async start(extraArgs: string[] = []): Promise<EnrolmentStandIn> {
    const dir = await mkdtemp(path.join(tmpdir(), "quillory-enrol-"));
    const proc = spawn(
      "python3",
      [MAIN, "--workdir", dir, "--san", `DNS:${E2E_ENROLMENT_HOST}`, "--san", `DNS:${E2E_BACKEND_HOST}`, ...extraArgs],
      { stdio: ["ignore", "inherit", "inherit"] },
    );
    // Key generation and start-up are slow on a loaded machine.
    const deadline = Date.now() + 60_000;
    for (;;) {
      try {
        const ready = JSON.parse(await readFile(path.join(dir, "ready.json"), "utf8"));
        return new EnrolmentStandIn(proc, dir, ready.port, ready.control_port, ready.ca_spki_sha256);
      } catch {
        if (proc.exitCode !== null || Date.now() > deadline) {
          proc.kill("SIGKILL");
          await rm(dir, { recursive: true, force: true });
          throw new Error("enrolment stand-in did not start");
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  /** Chromium rules that send both test origins to this stand-in. */
  hostRules(): string[] {
    return [E2E_ENROLMENT_HOST, E2E_BACKEND_HOST].map((h) => `MAP ${h} 127.0.0.1:${this.port}`);
  }

  async control(cmd: Record<string, unknown>): Promise<StandInState> {
    const res = await fetch(`http://127.0.0.1:${this.controlPort}/control`, {
      method: "POST",
      body: JSON.stringify(cmd),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(`stand-in refused ${JSON.stringify(cmd)}: ${body.error}`);
    return body;
  }

  async state(): Promise<StandInState> {
    return (await fetch(`http://127.0.0.1:${this.controlPort}/state`)).json();
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      const exited = new Promise((r) => this.proc.once("exit", r));
      this.proc.kill("SIGTERM");
      const t = setTimeout(() => this.proc.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(t);
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}
