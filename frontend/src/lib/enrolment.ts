import { ApiError, isAbort } from "./apiError";

export interface RegisterReply {
  id: string;
  poll_token: string;
  code: string;
  expires_at?: string;
  poll_after_seconds?: number;
}

export interface StatusReply {
  status: string;
  host_token?: string;
  quillory_host_token?: string;
  poll_after_seconds?: number;
}

export interface DeviceInfo {
  id?: string;
  name?: string;
  created_at?: string;
  vl_device_id?: string;
  is_connected?: boolean;
  upstream_missing?: boolean;
}

export interface WorkspaceInfo {
  name?: string;
  slug?: string;
}

export interface DeviceReply {
  device?: DeviceInfo;
  workspace?: WorkspaceInfo;
}

export const ENROLMENT_ORIGIN_SETTING = "VITE_ENROLMENT_ORIGIN";

function messageOf(e: unknown) {
  return e instanceof Error ? e.message : String(e);
}

/** The enrolment-service client for one origin (the build setting, or a test's). */
export function makeEnrolmentClient(rawOrigin: string) {
  const origin = rawOrigin.replace(/\/+$/, "");
  const endpoints = {
    REGISTER: origin + "/api/host/register",
    REGISTRATION_STATUS: origin + "/api/host/registration/status",
    DEVICE: origin + "/api/host/device",
  };
  let verified = false;

  function ensureEnrolmentOrigin() {
    if (verified) return;
    if (!origin) throw new Error(`${ENROLMENT_ORIGIN_SETTING} is not set for this build.`);
    if (!origin.startsWith("https://")) throw new Error(`Refusing to talk to quillory over plaintext: ${origin}`);
    verified = true;
  }

  async function request<T>(
    url: string,
    init: RequestInit,
    apiMessage: string,
  ): Promise<T> {
    ensureEnrolmentOrigin();
    let res: Response;
    let body: T;
    try {
      res = await fetch(url, { ...init, headers: { "Content-Type": "application/json", ...init.headers } });
      if (!res.ok) throw new ApiError(res.status, apiMessage);
      body = (await res.json()) as T;
    } catch (e) {
      if (e instanceof ApiError || isAbort(e)) throw e;
      throw new Error(`${apiMessage}: ${messageOf(e)}`);
    }
    return body;
  }

  return {
    endpoints,
    ensureEnrolmentOrigin,
    registerDevice(workspaceSlug: string, name: string) {
      return request<RegisterReply>(
        endpoints.REGISTER,
        { method: "POST", body: JSON.stringify({ workspace_slug: workspaceSlug, name }) },
        "Failed to register device",
      );
    },
    checkRegistrationStatus(id: string, pollToken: string, signal?: AbortSignal) {
      return request<StatusReply>(
        endpoints.REGISTRATION_STATUS,
        { method: "POST", body: JSON.stringify({ id, poll_token: pollToken }), signal },
        "Failed to check registration status",
      );
    },
    loadDevice(token: string, signal?: AbortSignal) {
      return request<DeviceReply>(
        endpoints.DEVICE,
        { method: "GET", headers: { Authorization: `Bearer ${token}` }, signal },
        "Failed to load device",
      );
    },
  };
}

export const ENROLMENT_ORIGIN: string = import.meta.env.VITE_ENROLMENT_ORIGIN ?? "";
const client = makeEnrolmentClient(ENROLMENT_ORIGIN);

export const enrolmentEndpoints = client.endpoints;
export const ensureEnrolmentOrigin = client.ensureEnrolmentOrigin;
export const registerDevice = client.registerDevice;
export const checkRegistrationStatus = client.checkRegistrationStatus;
export const loadDevice = client.loadDevice;
