import { command } from "../lib/commands";
import { errorText } from "../lib/utils";

// The gamepad-driver probe (the host's probe of the streaming client library).
// It lives beside start at login in one store because the Settings view shows
// one `error` for both; this module owns the probe's fields and actions.
export interface DriverProbeSlice {
  qtxInstalled: boolean | null;
  qtxChecking: boolean;
  error: string | null;
  checkQtxInstallation(): Promise<void>;
  recheckQtxInstallation(): Promise<boolean | null>;
}

export function createDriverProbeSlice(
  set: (partial: Partial<DriverProbeSlice>) => void,
  get: () => DriverProbeSlice,
): Omit<DriverProbeSlice, "error"> {
  return {
    qtxInstalled: null,
    qtxChecking: false,

    async checkQtxInstallation() {
      const s = get();
      if (s.qtxChecking || s.qtxInstalled !== null) return;
      set({ qtxChecking: true });
      try {
        set({ qtxInstalled: (await command("is_qtx_installed")) === true });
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
        const installed = (await command("recheck_qtx_installation")) === true;
        set({ qtxInstalled: installed, qtxChecking: false });
        return installed;
      } catch (e) {
        console.error("Failed to recheck Qtx installation:", e);
        set({ qtxChecking: false, error: `Failed to recheck gamepad drivers: ${errorText(e)}` });
        return null;
      }
    },
  };
}
