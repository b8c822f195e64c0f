import { afterEach, describe, expect, it, vi } from "vitest";
import { stubFetch } from "../test/fetchStub";
import { ApiError } from "./apiError";
import { fetchLatestUpdate, hostEndpoints, requestHostAuth } from "./backend";
import { makeEnrolmentClient } from "./enrolment";

afterEach(() => vi.unstubAllGlobals());

describe("backend client", () => {
  it("builds the host endpoints from the origin", () => {
    expect(hostEndpoints("https://b.example")).toEqual({
      AUTH: "https://b.example/api/host",
      UPDATE: "https://b.example/api/host/update",
    });
  });

  it("accepts on 200 with the body and sends the bearer token", async () => {
    const { seen } = stubFetch({ status: 200, body: { user: { id: "u" }, device: { name: "pc" } } });
    await expect(requestHostAuth("tok")).resolves.toEqual({
      accepted: true,
      body: { user: { id: "u" }, device: { name: "pc" } },
    });
    expect(seen[0].headers).toMatchObject({ Authorization: "Bearer tok", "Content-Type": "application/json" });
  });

  it.each([401, 403])("refuses on %i", async (status) => {
    stubFetch({ status });
    await expect(requestHostAuth("tok")).resolves.toEqual({ accepted: false });
  });

  it.each([500, 404, 502])("status %i is an ApiError, not a refusal", async (status) => {
    stubFetch({ status });
    const err = await requestHostAuth("tok").catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ name: "ApiError", statusCode: status, message: "Authentication request failed" });
  });

  it("logs transport failures and passes aborts on silently", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    stubFetch(new TypeError("Failed to fetch"));
    await expect(requestHostAuth("tok")).rejects.toThrow("Failed to fetch");
    expect(log).toHaveBeenCalledWith("Authentication request failed:", expect.any(TypeError));
    log.mockClear();
    stubFetch("hang");
    const ctl = new AbortController();
    const p = requestHostAuth("tok", ctl.signal);
    ctl.abort();
    await expect(p).rejects.toMatchObject({ name: "AbortError" });
    expect(log).not.toHaveBeenCalled();
  });

  it("update check: query unescaped, texts for bad status and body", async () => {
    const { seen } = stubFetch({ status: 200, body: { url: "https://x/y.msi", version: "1.0.0" } });
    await expect(fetchLatestUpdate("")).resolves.toEqual({ url: "https://x/y.msi", version: "1.0.0" });
    expect(seen[0].url).toMatch(/\/api\/host\/update\?package_id=$/);
    stubFetch({ status: 503, statusText: "Service Unavailable" });
    await expect(fetchLatestUpdate("in.quillory.app")).rejects.toMatchObject({
      statusCode: 503,
      message: "Failed to check for updates: Service Unavailable",
    });
    stubFetch({ status: 200, body: { url: "https://x" } });
    await expect(fetchLatestUpdate("a")).rejects.toMatchObject({
      statusCode: 500,
      message: "Invalid update response from server",
    });
  });
});

describe("enrolment client", () => {
  it("drops trailing slashes from the origin", () => {
    expect(makeEnrolmentClient("https://e.example///").endpoints).toEqual({
      REGISTER: "https://e.example/api/host/register",
      REGISTRATION_STATUS: "https://e.example/api/host/registration/status",
      DEVICE: "https://e.example/api/host/device",
    });
  });

  it("refuses an unset or plaintext origin before any request", async () => {
    const { fn } = stubFetch({ status: 200, body: {} });
    await expect(makeEnrolmentClient("").registerDevice("s", "n")).rejects.toThrow(
      "VITE_ENROLMENT_ORIGIN is not set for this build.",
    );
    await expect(makeEnrolmentClient("http://e.example/").loadDevice("t")).rejects.toThrow(
      "Refusing to talk to quillory over plaintext: http://e.example",
    );
    expect(fn).not.toHaveBeenCalled();
  });

  it("sends the service's request bodies and headers", async () => {
    const c = makeEnrolmentClient("https://e.example");
    const { seen } = stubFetch({ status: 200, body: { ok: 1 } });
    await c.registerDevice("acme-corp", "PC 1");
    await c.checkRegistrationStatus("r1", "pt1");
    await c.loadDevice("qt");
    expect(seen.map((r) => [r.method, r.url.replace("https://e.example", ""), r.body])).toEqual([
      ["POST", "/api/host/register", { workspace_slug: "acme-corp", name: "PC 1" }],
      ["POST", "/api/host/registration/status", { id: "r1", poll_token: "pt1" }],
      ["GET", "/api/host/device", undefined],
    ]);
    expect(seen[2].headers).toMatchObject({ Authorization: "Bearer qt", "Content-Type": "application/json" });
  });

  it.each([
    ["registerDevice", "Failed to register device"],
    ["checkRegistrationStatus", "Failed to check registration status"],
    ["loadDevice", "Failed to load device"],
  ] as const)("%s: ApiError on a bad status, prefixed text on transport failure", async (fn, text) => {
    const c = makeEnrolmentClient("https://e.example");
    const call = () => (c[fn] as (a: string, b: string) => Promise<unknown>)("a", "b");
    stubFetch({ status: 429 });
    await expect(call()).rejects.toMatchObject({ name: "ApiError", statusCode: 429, message: text });
    stubFetch(new TypeError("Failed to fetch"));
    const err = (await call().catch((e: unknown) => e)) as Error;
    expect(err).not.toBeInstanceOf(ApiError);
    expect(err.message).toBe(`${text}: Failed to fetch`);
  });

  it("passes an abort unchanged", async () => {
    const c = makeEnrolmentClient("https://e.example");
    stubFetch("hang");
    const ctl = new AbortController();
    const p = c.checkRegistrationStatus("a", "b", ctl.signal);
    ctl.abort();
    await expect(p).rejects.toMatchObject({ name: "AbortError" });
  });
});
