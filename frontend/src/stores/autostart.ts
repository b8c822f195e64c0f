import { create } from "zustand";

// Start at login. The start-up sequence calls the first-launch set-up; its body
// (autostart plug-in, local-storage flag) comes with the settings work.
interface AutostartState {
  initializeAutostartOnFirstLaunch(): Promise<void>;
}

export const useAutostartStore = create<AutostartState>()(() => ({
  async initializeAutostartOnFirstLaunch() {},
}));
