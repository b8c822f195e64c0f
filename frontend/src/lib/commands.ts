// The host's 27 commands: their names, argument keys and replies, in one
// place. Stores call the host through `command`; no other module names a
// command. `COMMAND_PARAMS` mirrors the shell's command table (same names,
// same keys in extraction order, same argument types) and a test holds the
// two together.
import { invoke } from "./host";
import type { HostStateSnapshot } from "../stores/hostStatus";

/** Argument types as the shell reads them: a JSON string, or a whole number 0..2^32-1. */
export type ParamType = "text" | "u32";

type NoArgs = Record<never, never>;

export interface HostCommands {
  show_window: { args: NoArgs; reply: null };
  hide_window: { args: NoArgs; reply: null };
  show_notifications: { args: NoArgs; reply: null };
  hide_notifications: { args: NoArgs; reply: null };
  resize_notifications: { args: { height: number }; reply: null };
  get_hostname: { args: NoArgs; reply: string };
  update_splash_progress: { args: { phase: string; progress: number }; reply: null };
  mark_frontend_loaded: { args: NoArgs; reply: null };
  get_api_token: { args: NoArgs; reply: string };
  store_api_token: { args: { token: string }; reply: null };
  clear_api_token: { args: NoArgs; reply: null };
  get_quillory_host_token: { args: NoArgs; reply: string };
  store_quillory_host_token: { args: { token: string }; reply: null };
  clear_quillory_host_token: { args: NoArgs; reply: null };
  clear_all_data: { args: NoArgs; reply: null };
  is_qtx_installed: { args: NoArgs; reply: boolean };
  recheck_qtx_installation: { args: NoArgs; reply: boolean };
  download_update: { args: { url: string }; reply: string };
  install_update: { args: { msiPath: string }; reply: null };
  service_status: { args: NoArgs; reply: boolean };
  get_host_status: { args: NoArgs; reply: HostStateSnapshot };
  start_service: { args: NoArgs; reply: true };
  stop_service: { args: NoArgs; reply: null };
  verify_compatibility: { args: NoArgs; reply: number };
  accept_client: { args: { clientId: string }; reply: null };
  reject_client: { args: { clientId: string }; reply: null };
  disconnect_client: { args: { sessionId: string; clientId: string }; reply: null };
}

export type CommandName = keyof HostCommands;
type ArgsOf<K extends CommandName> = HostCommands[K]["args"];
type ReplyOf<K extends CommandName> = HostCommands[K]["reply"];

type ParamList<A> = ReadonlyArray<readonly [keyof A & string, ParamType]>;

/** Each command's parameters in the order the shell takes them out of the call. */
export const COMMAND_PARAMS: { readonly [K in CommandName]: ParamList<ArgsOf<K>> } = {
  show_window: [],
  hide_window: [],
  show_notifications: [],
  hide_notifications: [],
  resize_notifications: [["height", "u32"]],
  get_hostname: [],
  update_splash_progress: [
    ["phase", "text"],
    ["progress", "u32"],
  ],
  mark_frontend_loaded: [],
  get_api_token: [],
  store_api_token: [["token", "text"]],
  clear_api_token: [],
  get_quillory_host_token: [],
  store_quillory_host_token: [["token", "text"]],
  clear_quillory_host_token: [],
  clear_all_data: [],
  is_qtx_installed: [],
  recheck_qtx_installation: [],
  download_update: [["url", "text"]],
  install_update: [["msiPath", "text"]],
  service_status: [],
  get_host_status: [],
  start_service: [],
  stop_service: [],
  verify_compatibility: [],
  accept_client: [["clientId", "text"]],
  reject_client: [["clientId", "text"]],
  disconnect_client: [
    ["sessionId", "text"],
    ["clientId", "text"],
  ],
};

/** Calls a host command; rejects with the shell's error text. */
export function command<K extends CommandName>(
  name: K,
  ...args: keyof ArgsOf<K> extends never ? [] : [ArgsOf<K>]
): Promise<ReplyOf<K>> {
  return invoke<ReplyOf<K>>(name, args[0] as Record<string, unknown> | undefined);
}
