import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import type { AddressInfo } from "node:net";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

/**
 * Serves a built front end on 127.0.0.1 (port 0) with the shell's lookup rules:
 * key, key + ".html", key + "/index.html", then "/index.html".
 */
export async function startStaticServer(root: string): Promise<{ url: string; close(): Promise<void> }> {
  const read = async (key: string) => {
    const file = path.join(root, path.normalize(key));
    if (!file.startsWith(root)) return null;
    try {
      return { body: await readFile(file), type: TYPES[path.extname(file)] ?? "application/octet-stream" };
    } catch {
      return null;
    }
  };
  const server = http.createServer(async (req, res) => {
    let key = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (key === "/" || key === "") key = "/index.html";
    const hit =
      (await read(key)) ?? (await read(key + ".html")) ?? (await read(key + "/index.html")) ?? (await read("/index.html"));
    if (!hit) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": hit.type }).end(hit.body);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}
