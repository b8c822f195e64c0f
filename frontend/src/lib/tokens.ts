import { command } from "./commands";
import { errorText } from "./utils";

// In-memory copies so the page asks the credential store once per token.
const cache: { api: string | null; quillory: string | null } = { api: null, quillory: null };

/** The credential store's text for an entry that is not there. */
export const NO_ENTRY_TEXT = "No matching entry found in secure storage";

export function isAlreadyCleared(e: unknown): boolean {
  return errorText(e).includes(NO_ENTRY_TEXT);
}

export function forgetCachedTokens(which: "api" | "quillory" | "all" = "all") {
  if (which !== "quillory") cache.api = null;
  if (which !== "api") cache.quillory = null;
}

async function run(call: () => Promise<unknown>, what: string) {
  try {
    await call();
  } catch (e) {
    console.error(`Failed to ${what}:`, e);
    throw new Error(`Failed to ${what}: ${errorText(e)}`);
  }
}

async function read(call: () => Promise<string>, what: string, key: "api" | "quillory"): Promise<string | null> {
  if (cache[key] !== null) return cache[key];
  try {
    const t = await call();
    if (typeof t !== "string" || t.trim() === "") return null;
    cache[key] = t;
    return t;
  } catch (e) {
    console.error(`Failed to get ${what}:`, e);
    return null;
  }
}

export async function storeApiToken(token: string) {
  await run(() => command("store_api_token", { token }), "store token");
  cache.api = token;
}

export function getApiToken() {
  return read(() => command("get_api_token"), "token", "api");
}

export async function clearApiToken() {
  await run(() => command("clear_api_token"), "clear token");
  cache.api = null;
}

export async function clearAllData() {
  await run(() => command("clear_all_data"), "clear all data");
  forgetCachedTokens();
}

export async function storeQuilloryHostToken(token: string) {
  await run(() => command("store_quillory_host_token", { token }), "store quillory host token");
  cache.quillory = token;
}

export function getQuilloryHostToken() {
  return read(() => command("get_quillory_host_token"), "quillory host token", "quillory");
}

export async function clearQuilloryHostToken() {
  await run(() => command("clear_quillory_host_token"), "clear quillory host token");
  cache.quillory = null;
}

export async function hasApiToken(): Promise<boolean> {
  return (await getApiToken()) !== null;
}
