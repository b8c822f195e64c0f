import { create } from "zustand";
import { command } from "../lib/commands";
import { listen } from "../lib/host";
import { toasts } from "../lib/toast";
import { errorText } from "../lib/utils";
import { endListeners, keepListeners } from "../lib/listeners";

export type CompatibilityStatus = "unknown" | "checking" | "compatible" | "incompatible";
export type ServiceStatus = "unknown" | "running" | "stopped" | "error";
export type DerivedServiceStatus = "checking" | "incompatible" | "error" | "stopped" | "running";

interface ServiceState {
  compatibilityStatus: CompatibilityStatus;
  compatibilityError: string | null;
  serviceStatus: ServiceStatus;
  serviceError: string | null;
  eventUnlisteners: Array<() => void>;
  checkCompatibility(): Promise<void>;
  startService(): Promise<void>;
  stopService(): Promise<void>;
  checkServiceStatus(): Promise<void>;
  setupEventListeners(): Promise<void>;
  cleanupEventListeners(): void;
  getServiceStatus(): DerivedServiceStatus;
  getServiceStatusText(): string;
}

const STATUS_TEXT: Record<DerivedServiceStatus, string> = {
  checking: "Checking...",
  incompatible: "Incompatible",
  error: "Error",
  stopped: "Disconnected",
  running: "Running",
};

function showDriverAdvice() {
  toasts.error("Hardware is not compatible. Please update Nvidia drivers.", { duration: 10000 });
}

export function deriveServiceStatus(s: Pick<ServiceState, "compatibilityStatus" | "serviceStatus">): DerivedServiceStatus {
  if (s.compatibilityStatus === "checking") return "checking";
  if (s.compatibilityStatus === "incompatible") return "incompatible";
  if (s.serviceStatus === "error") return "error";
  if (s.serviceStatus === "running") return "running";
  return "stopped";
}

export const useServiceStore = create<ServiceState>()((set, get) => ({
  compatibilityStatus: "unknown",
  compatibilityError: null,
  serviceStatus: "unknown",
  serviceError: null,
  eventUnlisteners: [],

  async checkCompatibility() {
    set({ compatibilityStatus: "checking", compatibilityError: null });
    try {
      const reply = await command("verify_compatibility");
      if (reply === 0) {
        set({ compatibilityStatus: "compatible", compatibilityError: null });
        return;
      }
      set({
        compatibilityStatus: "incompatible",
        compatibilityError: `Verification failed with exit code ${reply}`,
      });
    } catch (e) {
      console.error("Compatibility check failed:", e);
      set({ compatibilityStatus: "incompatible", compatibilityError: errorText(e) });
    }
    showDriverAdvice();
  },

  async startService() {
    try {
      await command("start_service");
    } catch (e) {
      console.error("Failed to start service:", e);
      set({ serviceStatus: "error", serviceError: errorText(e) });
    }
  },

  async stopService() {
    try {
      await command("stop_service");
    } catch (e) {
      console.error("Failed to stop service:", e);
      set({ serviceError: errorText(e) });
    }
  },

  async checkServiceStatus() {
    try {
      const running = await command("service_status");
      set({ serviceStatus: running ? "running" : "stopped" });
    } catch (e) {
      console.error("Failed to check service status:", e);
      set({ serviceStatus: "error", serviceError: errorText(e) });
    }
  },

  async setupEventListeners() {
    get().cleanupEventListeners();
    const end = await listen<boolean>("service_running", (running) =>
      set({ serviceStatus: running ? "running" : "stopped" }),
    );
    keepListeners(get, set, [end]);
  },

  cleanupEventListeners() {
    endListeners(get, set);
  },

  getServiceStatus() {
    return deriveServiceStatus(get());
  },

  getServiceStatusText() {
    return STATUS_TEXT[deriveServiceStatus(get())];
  },
}));

export const useCompatibilityStatus = () => useServiceStore((s) => s.compatibilityStatus);
export const useCompatibilityError = () => useServiceStore((s) => s.compatibilityError);
export const useServiceError = () => useServiceStore((s) => s.serviceError);
export const useServiceStatus = () => useServiceStore((s) => deriveServiceStatus(s));
export const useServiceStatusText = () => useServiceStore((s) => STATUS_TEXT[deriveServiceStatus(s)]);
