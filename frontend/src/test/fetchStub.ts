import { vi } from "vitest";

export interface SeenRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Reply = { status: number; body?: unknown; statusText?: string } | Error | "hang";
export type Responder = (req: SeenRequest) => Reply;

/**
 * Replaces fetch: each request takes the next scripted reply (the last one repeats).
 * "hang" waits for the request's abort signal; an Error is a transport failure.
 */
export function stubFetch(...replies: Array<Reply | Responder>) {
  const seen: Array<SeenRequest & { at: number }> = [];
  const fn = vi.fn(async (url: string, init: RequestInit = {}) => {
    seen.push({
      at: Date.now(),
      url,
      method: init.method ?? "GET",
      headers: (init.headers ?? {}) as Record<string, string>,
      body: init.body ? JSON.parse(String(init.body)) : undefined,
    });
    const next = replies.length > 1 ? replies.shift()! : replies[0];
    const r = typeof next === "function" ? next(seen[seen.length - 1]) : next;
    if (r === "hang")
      return new Promise<Response>((_, reject) => {
        const abort = () => reject(new DOMException("The operation was aborted.", "AbortError"));
        if (init.signal?.aborted) abort();
        init.signal?.addEventListener("abort", abort);
      });
    if (r instanceof Error) throw r;
    return new Response(r.body === undefined ? null : JSON.stringify(r.body), {
      status: r.status,
      statusText: r.statusText ?? "",
    });
  });
  vi.stubGlobal("fetch", fn);
  return { seen, fn };
}
