import { describe, expect, it } from "vitest";
import { COMMAND_PARAMS } from "./commands";
import shellSource from "../../../src/lib/commands.cpp?raw";

// Every source file of the front end, by its path from src/.
const SOURCES = Object.fromEntries(
  Object.entries(import.meta.glob<string>("../**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true })).map(
    ([p, text]) => [p.replace(/^\.\.\//, ""), text],
  ),
);

/** The shell's command table: each name with its parameters (key, type) in extraction order. */
function shellCommands(): Array<[string, Array<[string, string]>]> {
  const start = shellSource.indexOf("static const std::vector<Command> table = {");
  const end = shellSource.indexOf("\n  };", start);
  expect(start).toBeGreaterThan(0);
  const table = shellSource.slice(start, end);
  const entry = /\{"([a-z_]+)",\s*\{((?:\s*\{"[A-Za-z]+",\s*P::\w+\},?)*)\s*\}/g;
  return [...table.matchAll(entry)].map((m) => [
    m[1],
    [...m[2].matchAll(/\{"([A-Za-z]+)",\s*P::(\w+)\}/g)].map((p) => [p[1], p[2]] as [string, string]),
  ]);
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
    expect(Object.keys(SOURCES)).toContain("pages/Dashboard.tsx");
    for (const [rel, text] of Object.entries(SOURCES)) {
      if (rel.includes(".test.") || rel.startsWith("test/") || rel === "lib/commands.ts") continue;
      if (rel.startsWith("components/") || rel.startsWith("pages/"))
        expect(text, rel).not.toMatch(/from "[./]+\/lib\/(host|commands)"/);
      // A command name is only ever the first argument of `command(...)`.
      for (const line of text.split("\n"))
        if (quoted.test(line)) expect(line, rel).toMatch(new RegExp(`command\\(["'](${names.join("|")})["']`));
    }
  });
});
