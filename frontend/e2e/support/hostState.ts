import type { FakeShell } from "./browser.ts";

const NO_ENTRY = "No matching entry found in secure storage";

/**
 * Answers the start-up and token commands the way the real host does, with the two
 * credential entries kept in memory; returns that store for the test to look at.
 */
export function scriptHost(shell: FakeShell, initial: { api?: string; quillory?: string } = {}) {
  const tokens: { api?: string; quillory?: string } = { ...initial };
  const clear = (k: "api" | "quillory") => () => {
    if (tokens[k] === undefined) throw NO_ENTRY;
    delete tokens[k];
    return null;
  };
  shell
    .on("update_splash_progress", null)
    .on("mark_frontend_loaded", null)
    .on("verify_compatibility", 0)
    .on("start_service", true)
    .on("stop_service", null)
    .on("service_status", false)
    .on("get_hostname", "studio-pc")
    .on("get_api_token", () => tokens.api ?? "")
    .on("get_quillory_host_token", () => tokens.quillory ?? "")
    .on("store_api_token", (a: Record<string, unknown>) => {
      tokens.api = String(a.token);
      return null;
    })
    .on("store_quillory_host_token", (a: Record<string, unknown>) => {
      tokens.quillory = String(a.token);
      return null;
    })
    .on("clear_api_token", clear("api"))
    .on("clear_quillory_host_token", clear("quillory"))
    .on("clear_all_data", () => {
      clear("api")();
      clear("quillory")();
      return null;
    })
    .on("plugin:window|hide", null)
    .on("plugin:window|minimize", null)
    .on("plugin:window|start_dragging", null)
    .on("plugin:shell|open", null)
    .on("plugin:autostart|enable", null)
    .on("plugin:autostart|disable", null)
    .on("plugin:autostart|is_enabled", true);
  return tokens;
}
