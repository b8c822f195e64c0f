import { create } from "zustand";
import { invoke } from "../lib/host";
import { errorText } from "../lib/utils";

export const AUTOSTART_INITIALIZED_KEY = "vexaloft-host-autostart-initialized";

interface AutostartState {
  autostartEnabled: boolean;
  autostartLoading: boolean;
  qtxInstalled: boolean | null;
  qtxChecking: boolean;
  error: string | null;
  checkAutostartStatus(): Promise<void>;
  initializeAutostartOnFirstLaunch(): Promise<void>;
  toggleAutostart(): Promise<void>;
  clearError(): void;
  checkQtxInstallation(): Promise<void>;
  recheckQtxInstallation(): Promise<boolean | null>;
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
  qtxInstalled: null,
  qtxChecking: false,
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

  async checkQtxInstallation() {
    const s = get();
    if (s.qtxChecking || s.qtxInstalled !== null) return;
    set({ qtxChecking: true });
    try {
      set({ qtxInstalled: (await invoke<boolean>("is_qtx_installed")) === true });
    } catch (e) {
      console.error("Failed to check Qtx installation:", e);
      set({ qtxInstalled: false });
    }
    set({ qtxChecking: false });
  },

  async recheckQtxInstallation() {
    if (get().qtxChecking) return null;
    set({ qtxChecking: true, error: null });
    try {
      const installed = (await invoke<boolean>("recheck_qtx_installation")) === true;
      set({ qtxInstalled: installed, qtxChecking: false });
      return installed;
    } catch (e) {
      console.error("Failed to recheck Qtx installation:", e);
      set({ qtxChecking: false, error: `Failed to recheck gamepad drivers: ${errorText(e)}` });
      return null;
    }
  },
}));
