import { create } from "zustand";
import { ApiError, isAbort } from "../lib/apiError";
import {
  checkRegistrationStatus,
  loadDevice,
  registerDevice,
  type DeviceInfo,
  type WorkspaceInfo,
} from "../lib/enrolment";
import { command } from "../lib/commands";
import { toasts } from "../lib/toast";
import {
  clearAllData,
  getQuilloryHostToken,
  hasApiToken,
  storeApiToken,
  storeQuilloryHostToken,
} from "../lib/tokens";
import { errorText } from "../lib/utils";
import { useAuthStore } from "./auth";
import { useServiceStore } from "./service";

export type EnrolmentStatus =
  | "idle"
  | "registering"
  | "pending"
  | "finalising"
  | "delivered"
  | "rejected"
  | "expired"
  | "lost"
  | "error"
  | "credential_lost"
  | "confirming"
  | "confirm_failed";

export const DEFAULT_POLL_AFTER_SECONDS = 5;
export const MIN_POLL_DELAY_MS = 2000;
export const MAX_BACKOFF_MS = 60000;
export const FIRST_BACKOFF_MS = 5000;
export const DEVICE_CACHE_MS = 30000;
export const EXPIRY_GRACE_MS = 30000;
export const DEFAULT_APPROVAL_WINDOW_MS = 15 * 60 * 1000;

export const TEXTS = {
  stillFinalising: "Still finalising on the server — retrying.",
  rateLimited: "Rate limited — backing off.",
  cannotReach: "Cannot reach quillory. Check the connection.",
  registerUnreachable: "Could not reach quillory. Check the connection and try again.",
  credentialMissing: "The device credential is missing. Register again to enrol this machine.",
  noCredential: "No quillory credential on this machine. Register again.",
  approved: "Device approved! Redirecting to dashboard...",
} as const;

interface RegistrationFields {
  status: EnrolmentStatus;
  registrationId: string | null;
  pollToken: string | null;
  code: string | null;
  expiresAtMs: number | null;
  pollAfterSeconds: number;
  backoffMs: number;
  pollInFlight: boolean;
  transportFailures: number;
  error: string | null;
}

const REGISTRATION_INITIAL: RegistrationFields = {
  status: "idle",
  registrationId: null,
  pollToken: null,
  code: null,
  expiresAtMs: null,
  pollAfterSeconds: DEFAULT_POLL_AFTER_SECONDS,
  backoffMs: 0,
  pollInFlight: false,
  transportFailures: 0,
  error: null,
};

const DEVICE_INITIAL = {
  device: null as DeviceInfo | null,
  workspace: null as WorkspaceInfo | null,
  deviceLoading: false,
  deviceError: null as string | null,
  deviceFetchedAt: null as number | null,
  lastSlug: null as string | null,
  lastName: null as string | null,
};

interface EnrolmentState extends RegistrationFields {
  device: DeviceInfo | null;
  workspace: WorkspaceInfo | null;
  deviceLoading: boolean;
  deviceError: string | null;
  deviceFetchedAt: number | null;
  lastSlug: string | null;
  lastName: string | null;
  register(slug: string, name: string): Promise<void>;
  pollRegistration(signal?: AbortSignal): Promise<void>;
  resetEnrolment(): void;
  restartEnrolment(): Promise<void>;
  fetchDevice(opts?: { force?: boolean; signal?: AbortSignal }): Promise<void>;
  retryConfirm(): Promise<void>;
}

const NO_REGISTRATION = { registrationId: null, pollToken: null, code: null };

export function nextBackoff(b: number): number {
  return b === 0 ? FIRST_BACKOFF_MS : Math.min(2 * b, MAX_BACKOFF_MS);
}

function positive(n: unknown): number | null {
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? n : null;
}

export const isPollingStatus = (s: EnrolmentStatus) => s === "pending" || s === "finalising";

export const useEnrolmentStore = create<EnrolmentState>()((set, get) => {
  // A status request that failed: how long to hold off and what to tell the user.
  function pollFailed(e: unknown) {
    if (isAbort(e)) return;
    const { backoffMs, transportFailures } = get();
    if (e instanceof ApiError) {
      if (e.statusCode === 404) {
        set({ status: "lost", ...NO_REGISTRATION, backoffMs: 0 });
      } else if (e.statusCode === 502) {
        set({ backoffMs: nextBackoff(backoffMs), error: TEXTS.stillFinalising });
      } else if (e.statusCode === 429) {
        set({ backoffMs: Math.min(nextBackoff(backoffMs), MAX_BACKOFF_MS), error: TEXTS.rateLimited });
      } else {
        set({ backoffMs: nextBackoff(backoffMs), error: `quillory returned HTTP ${e.statusCode} — retrying.` });
      }
      return;
    }
    const failures = transportFailures + 1;
    set({
      backoffMs: nextBackoff(backoffMs),
      transportFailures: failures,
      error: failures >= 2 ? TEXTS.cannotReach : null,
    });
  }

  return {
    ...REGISTRATION_INITIAL,
    ...DEVICE_INITIAL,

    async register(slug, name) {
      const { status } = get();
      if (status !== "idle" && status !== "error") return;
      set({ status: "registering", error: null, lastSlug: slug, lastName: name });
      const t0 = Date.now();
      try {
        const r = await registerDevice(slug, name);
        const expires = typeof r.expires_at === "string" ? Date.parse(r.expires_at) : NaN;
        set({
          ...REGISTRATION_INITIAL,
          status: "pending",
          registrationId: r.id,
          pollToken: r.poll_token,
          code: r.code,
          expiresAtMs: Number.isFinite(expires) ? expires : t0 + DEFAULT_APPROVAL_WINDOW_MS,
          pollAfterSeconds: positive(r.poll_after_seconds) ?? DEFAULT_POLL_AFTER_SECONDS,
        });
      } catch (e) {
        console.error("Failed to register device:", e);
        set({
          status: "error",
          error:
            e instanceof ApiError
              ? `quillory rejected the registration request (HTTP ${e.statusCode}).`
              : TEXTS.registerUnreachable,
        });
      }
    },

    async pollRegistration(signal) {
      const s = get();
      if (s.status === "delivered" || !s.registrationId || !s.pollToken || s.pollInFlight) return;
      set({ pollInFlight: true });
      try {
        let reply;
        try {
          reply = await checkRegistrationStatus(s.registrationId, s.pollToken, signal);
        } catch (e) {
          pollFailed(e);
          return;
        }
        set({ backoffMs: 0, transportFailures: 0, error: null });
        if (reply.status === "delivered") {
          if (reply.host_token) {
            await completeEnrolment(reply.host_token, reply.quillory_host_token ?? null);
            return;
          }
          if (reply.quillory_host_token) {
            try {
              await storeQuilloryHostToken(reply.quillory_host_token);
            } catch (e) {
              pollFailed(e);
              return;
            }
          }
          set({ status: "credential_lost", ...NO_REGISTRATION });
          return;
        }
        const status: EnrolmentStatus =
          reply.status === "pending" || reply.status === "rejected" || reply.status === "expired"
            ? reply.status
            : "finalising";
        set({
          status,
          pollAfterSeconds: positive(reply.poll_after_seconds) ?? get().pollAfterSeconds,
          ...(status === "rejected" || status === "expired" ? NO_REGISTRATION : {}),
        });
      } finally {
        set({ pollInFlight: false });
      }
    },

    resetEnrolment() {
      set({ ...REGISTRATION_INITIAL });
    },

    async restartEnrolment() {
      const { lastSlug, lastName } = get();
      if (!lastSlug) return;
      get().resetEnrolment();
      await get().register(lastSlug, lastName ?? "");
    },

    async fetchDevice({ force = false, signal }: { force?: boolean; signal?: AbortSignal } = {}) {
      const s = get();
      if (s.deviceLoading) return;
      if (!force && s.deviceFetchedAt !== null && Date.now() - s.deviceFetchedAt < DEVICE_CACHE_MS) return;
      set({ deviceLoading: true, deviceError: null });
      const token = await getQuilloryHostToken();
      if (!token) {
        set({ deviceLoading: false, deviceError: TEXTS.noCredential });
        return;
      }
      try {
        const r = await loadDevice(token, signal);
        set({
          device: r.device ?? null,
          workspace: r.workspace ?? null,
          deviceLoading: false,
          deviceError: null,
          deviceFetchedAt: Date.now(),
        });
      } catch (e) {
        set({ deviceLoading: false });
        if (isAbort(e)) return;
        if (e instanceof ApiError && e.statusCode === 401) await clearDeviceState("ended");
        else if (e instanceof ApiError) set({ deviceError: `Could not load the device (HTTP ${e.statusCode}).` });
        else set({ deviceError: "Could not reach quillory." });
      }
    },

    async retryConfirm() {
      if (!(await hasApiToken())) {
        set({ status: "error", error: TEXTS.credentialMissing });
        return;
      }
      await completeEnrolment(null, null);
    },
  };
});

/** Stores the delivered credentials (when given) and confirms them with the backend. */
export async function completeEnrolment(hostToken: string | null, quilloryHostToken: string | null) {
  const set = useEnrolmentStore.setState;
  try {
    if (hostToken) await storeApiToken(hostToken);
    if (quilloryHostToken) await storeQuilloryHostToken(quilloryHostToken);
    set({ status: "confirming", ...NO_REGISTRATION, backoffMs: 0 });
    await useAuthStore.getState().checkAuth();
    if (!useAuthStore.getState().authenticated) {
      set({ status: "confirm_failed" });
      return;
    }
    set({ status: "delivered" });
    const service = useServiceStore.getState();
    if (service.compatibilityStatus === "compatible") await service.startService();
    toasts.success(TEXTS.approved);
  } catch (e) {
    console.error("Failed to complete quillory enrolment:", e);
    set({ status: "confirm_failed", error: errorText(e) || "Failed to confirm the enrolment." });
  }
}

/** The enrolment service says the device is gone: remove its credentials and state. */
export async function clearDeviceState(reason: "ended" | "retired") {
  await useServiceStore.getState().stopService();
  try {
    await clearAllData();
  } catch (e) {
    console.error("Failed to clear credentials:", e);
  }
  useEnrolmentStore.setState({ ...REGISTRATION_INITIAL, ...DEVICE_INITIAL });
  useAuthStore.setState({ authenticated: false, uninitialized: false, user: null, device: null });
  toasts.error(
    reason === "ended"
      ? "This device has been ended. Register again to use it."
      : "This device has been retired. Register again to use it.",
    { duration: 7000 },
  );
}

/** The computer's host name, the registration form's default device name. */
export function getHostName(): Promise<string> {
  return command("get_hostname");
}
