import { create } from "zustand";
import { invoke } from "../lib/host";
import { createDriverProbeSlice, type DriverProbeSlice } from "./driverProbe";
import { errorText } from "../lib/utils";

export const AUTOSTART_INITIALIZED_KEY = "vexaloft-host-autostart-initialized";

interface AutostartState extends DriverProbeSlice {
  autostartEnabled: boolean;
  autostartLoading: boolean;
  error: string | null;
  checkAutostartStatus(): Promise<void>;
  initializeAutostartOnFirstLaunch(): Promise<void>;
  toggleAutostart(): Promise<void>;
  clearError(): void;
}

function initializedBefore(): boolean {
  try {
    return !!window.localStorage.getItem(AUTOSTART_INITIALIZED_KEY);
  } catch {
    return false;
  }
}

export const useAutostartStore = create<AutostartState>()((set, get) => ({
  autostartEnabled: false,
  autostartLoading: false,
  error: null,

  async checkAutostartStatus() {
    if (get().autostartLoading) return;
    set({ autostartLoading: true, error: null });
    try {
      const enabled = await invoke<boolean>("plugin:autostart|is_enabled");
      set({ autostartEnabled: enabled === true, autostartLoading: false });
    } catch (e) {
      console.error("Failed to check autostart status:", e);
      set({ autostartLoading: false, error: `Failed to check autostart status: ${errorText(e)}` });
    }
  },

  async initializeAutostartOnFirstLaunch() {
    try {
      if (initializedBefore()) {
        console.info("Autostart already initialized on a previous launch");
        await get().checkAutostartStatus();
        return;
      }
      console.info("First launch detected - enabling autostart...");
      await invoke("plugin:autostart|enable");
      window.localStorage.setItem(AUTOSTART_INITIALIZED_KEY, "true");
      set({ autostartEnabled: true });
      console.info("Autostart enabled on first launch");
    } catch (e) {
      console.error("Failed to initialize autostart on first launch:", e);
      set({ error: `Failed to initialize autostart: ${errorText(e)}` });
    }
  },

  async toggleAutostart() {
    const was = get().autostartEnabled;
    set({ autostartLoading: true, error: null });
    try {
      await invoke(was ? "plugin:autostart|disable" : "plugin:autostart|enable");
      set({ autostartEnabled: !was, autostartLoading: false });
    } catch (e) {
      console.error("Failed to toggle autostart:", e);
      set({ autostartLoading: false, error: `Failed to toggle autostart: ${errorText(e)}` });
    }
  },

  clearError() {
    set({ error: null });
  },

  ...createDriverProbeSlice(set, get),
}));
