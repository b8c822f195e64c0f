import { create } from "zustand";
import { isAbort } from "../lib/apiError";
import { requestHostAuth } from "../lib/backend";
import {
  clearApiToken,
  clearQuilloryHostToken,
  forgetCachedTokens,
  getApiToken,
  isAlreadyCleared,
} from "../lib/tokens";
import { useServiceStore } from "./service";

interface AuthState {
  authenticated: boolean;
  uninitialized: boolean;
  user: unknown | null;
  device: { name?: string; id?: string } | null;
  checkAuth(signal?: AbortSignal): Promise<void>;
  logout(): Promise<void>;
}

// An entry that is already gone counts as cleared: otherwise a device whose entry
// vanished could never sign out.
async function clearOrAlreadyGone(clear: () => Promise<void>, which: "api" | "quillory") {
  try {
    await clear();
  } catch (e) {
    if (!isAlreadyCleared(e)) throw e;
    forgetCachedTokens(which);
  }
}

export const useAuthStore = create<AuthState>()((set) => ({
  authenticated: false,
  uninitialized: true,
  user: null,
  device: null,

  async checkAuth(signal?: AbortSignal) {
    try {
      const token = await getApiToken();
      if (!token) {
        set({ authenticated: false, uninitialized: false });
        return;
      }
      const result = await requestHostAuth(token, signal);
      if (result.accepted) {
        set({
          authenticated: true,
          uninitialized: false,
          user: result.body.user ?? null,
          device: (result.body.device as AuthState["device"]) ?? null,
        });
        return;
      }
      await clearApiToken();
      set({ authenticated: false, uninitialized: false });
    } catch (e) {
      if (isAbort(e)) return;
      console.error("Failed to check auth:", e);
      throw e;
    }
  },

  async logout() {
    await useServiceStore.getState().stopService();
    try {
      await clearOrAlreadyGone(clearApiToken, "api");
      await clearOrAlreadyGone(clearQuilloryHostToken, "quillory");
    } catch (e) {
      console.error("Failed to logout:", e);
      return;
    }
    set({ authenticated: false, user: null, device: null, uninitialized: false });
  },
}));
