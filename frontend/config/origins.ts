// Build-time origins of the two HTTPS services the page talks to.
// The backend origin follows the host's own build setting (QUILLORY_BACKEND_ENDPOINT,
// a wss:// origin) so one deployment value is set once; VITE_BACKEND_ORIGIN overrides it.
export const DEFAULT_BACKEND_ENDPOINT = "wss://backend.quillory.app";
export const DEFAULT_ENROLMENT_ORIGIN = "https://enrol.quillory.app";

export function backendOriginFromEndpoint(endpoint: string): string {
  const m = /^wss:\/\/([^/]+)\/*$/.exec(endpoint.trim());
  if (!m) throw new Error(`QUILLORY_BACKEND_ENDPOINT must be a wss:// origin, got "${endpoint}"`);
  return `https://${m[1]}`;
}

export function resolveOrigins(env: Record<string, string | undefined>) {
  const backend =
    env.VITE_BACKEND_ORIGIN ||
    backendOriginFromEndpoint(env.QUILLORY_BACKEND_ENDPOINT || DEFAULT_BACKEND_ENDPOINT);
  // An empty VITE_ENROLMENT_ORIGIN is passed through: the page then refuses enrolment with a clear text.
  const enrolment = env.VITE_ENROLMENT_ORIGIN ?? DEFAULT_ENROLMENT_ORIGIN;
  return { backend, enrolment };
}
