import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../test/fakeHost";
import * as tokens from "./tokens";

beforeEach(() => {
  tokens.forgetCachedTokens();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("token wrappers", () => {
  it("caches a stored token and reads it without a command", async () => {
    const host = new FakeHost().on("store_api_token", null).install();
    await tokens.storeApiToken("abc");
    await expect(tokens.getApiToken()).resolves.toBe("abc");
    expect(host.commands()).toEqual(["store_api_token"]);
    expect(host.calls[0].args).toEqual({ token: "abc" });
  });

  it.each(["", "   "])("a blank reply %j is no token and is not cached", async (reply) => {
    const host = new FakeHost().on("get_api_token", reply).install();
    await expect(tokens.getApiToken()).resolves.toBeNull();
    await expect(tokens.hasApiToken()).resolves.toBe(false);
    expect(host.callsOf("get_api_token")).toHaveLength(2);
  });

  it("a read reply is cached; a failed read gives none and logs", async () => {
    const host = new FakeHost().on("get_quillory_host_token", "q1").install();
    await tokens.getQuilloryHostToken();
    await expect(tokens.getQuilloryHostToken()).resolves.toBe("q1");
    expect(host.callsOf("get_quillory_host_token")).toHaveLength(1);
    host.fail("get_api_token", "boom");
    await expect(tokens.getApiToken()).resolves.toBeNull();
    expect(console.error).toHaveBeenCalledWith("Failed to get token:", "boom");
  });

  it.each([
    ["storeApiToken", "store_api_token", "store token"],
    ["clearApiToken", "clear_api_token", "clear token"],
    ["clearAllData", "clear_all_data", "clear all data"],
    ["storeQuilloryHostToken", "store_quillory_host_token", "store quillory host token"],
    ["clearQuilloryHostToken", "clear_quillory_host_token", "clear quillory host token"],
  ] as const)("%s failure: logs and fails with \"Failed to {what}: {error}\"", async (fn, cmd, what) => {
    new FakeHost().fail(cmd, "Platform secure storage failure: Windows error code 5").install();
    await expect((tokens[fn] as (t?: string) => Promise<void>)("t")).rejects.toThrow(
      `Failed to ${what}: Platform secure storage failure: Windows error code 5`,
    );
    expect(console.error).toHaveBeenCalledWith(`Failed to ${what}:`, "Platform secure storage failure: Windows error code 5");
  });

  it("clears empty the caches; a failed clear keeps them", async () => {
    const host = new FakeHost()
      .on("store_api_token", null)
      .on("store_quillory_host_token", null)
      .on("get_api_token", "")
      .on("get_quillory_host_token", "")
      .fail("clear_api_token", "nope")
      .install();
    await tokens.storeApiToken("a");
    await tokens.storeQuilloryHostToken("q");
    await expect(tokens.clearApiToken()).rejects.toThrow();
    await expect(tokens.getApiToken()).resolves.toBe("a");
    host.on("clear_all_data", null);
    await tokens.clearAllData();
    await expect(tokens.getApiToken()).resolves.toBeNull();
    await expect(tokens.getQuilloryHostToken()).resolves.toBeNull();
  });
});
