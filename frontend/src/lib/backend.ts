import { ApiError, isAbort } from "./apiError";

export const BACKEND_ORIGIN: string = import.meta.env.VITE_BACKEND_ORIGIN;

export function hostEndpoints(origin: string) {
  const base = origin.replace(/\/+$/, "") + "/api";
  return { AUTH: base + "/host", UPDATE: base + "/host/update" };
}

export const HOST = hostEndpoints(BACKEND_ORIGIN);

export type HostAuthResult = { accepted: true; body: { user?: unknown; device?: unknown } } | { accepted: false };

/**
 * Checks the API token with the backend. 401 and 403 refuse it; every other
 * unexpected status, 500 included, is an ApiError: a passing server fault must not
 * cost the device its enrolment.
 */
export async function requestHostAuth(token: string, signal?: AbortSignal): Promise<HostAuthResult> {
  try {
    const res = await fetch(HOST.AUTH, {
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      signal,
    });
    if (res.status === 200) return { accepted: true, body: await res.json() };
    if (res.status === 401 || res.status === 403) return { accepted: false };
    throw new ApiError(res.status, "Authentication request failed");
  } catch (e) {
    if (!(e instanceof ApiError) && !isAbort(e)) console.error("Authentication request failed:", e);
    throw e;
  }
}

export async function fetchLatestUpdate(packageId: string): Promise<{ url: string; version: string }> {
  // The package id goes in as given: it is the application's own identifier.
  const res = await fetch(`${HOST.UPDATE}?package_id=${packageId}`, {
    headers: { "Content-Type": "application/json" },
  });
  if (!res.ok) throw new ApiError(res.status, `Failed to check for updates: ${res.statusText}`);
  let body: { url?: unknown; version?: unknown } | null = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (!body || typeof body.url !== "string" || typeof body.version !== "string")
    throw new ApiError(500, "Invalid update response from server");
  return { url: body.url, version: body.version };
}
