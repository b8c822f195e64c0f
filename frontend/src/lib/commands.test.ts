/// <reference types="node" />
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { COMMAND_PARAMS } from "./commands";

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const SHELL_TABLE = path.resolve(SRC, "../../src/lib/commands.cpp");

/** The shell's command table: each name with its parameters (key, type) in extraction order. */
function shellCommands(): Array<[string, Array<[string, string]>]> {
  const text = readFileSync(SHELL_TABLE, "utf8");
  const start = text.indexOf("static const std::vector<Command> table = {");
  const end = text.indexOf("\n  };", start);
  expect(start).toBeGreaterThan(0);
  const table = text.slice(start, end);
  const entry = /\{"([a-z_]+)",\s*\{((?:\s*\{"[A-Za-z]+",\s*P::\w+\},?)*)\s*\}/g;
  return [...table.matchAll(entry)].map((m) => [
    m[1],
    [...m[2].matchAll(/\{"([A-Za-z]+)",\s*P::(\w+)\}/g)].map((p) => [p[1], p[2]] as [string, string]),
  ]);
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sourceFiles(path.join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [path.join(dir, e.name)] : [],
  );
}

describe("host commands", () => {
  it("names, argument keys and types match the shell's table, in its order", () => {
    const shell = shellCommands();
    expect(shell).toHaveLength(27);
    const ours = Object.entries(COMMAND_PARAMS).map(([name, params]) => [name, params.map(([k, t]) => [k, t])]);
    expect(ours).toEqual(shell);
  });

  it("views never reach the bridge themselves, and only the commands module names a command", () => {
    const names = Object.keys(COMMAND_PARAMS);
    const quoted = new RegExp(`["'\`](${names.join("|")})["'\`]`);
    for (const file of sourceFiles(SRC)) {
      const rel = path.relative(SRC, file);
      if (rel.includes(".test.") || rel.startsWith("test/") || rel === "lib/commands.ts") continue;
      const text = readFileSync(file, "utf8");
      if (rel.startsWith("components/") || rel.startsWith("pages/"))
        expect(text, rel).not.toMatch(/from "[./]+\/lib\/(host|commands)"/);
      // A command name is only ever the first argument of `command(...)`.
      for (const line of text.split("\n"))
        if (quoted.test(line)) expect(line, rel).toMatch(new RegExp(`command\\(["'](${names.join("|")})["']`));
    }
  });
});
