import { create } from "zustand";
import { fetchLatestUpdate } from "../lib/backend";
import { command } from "../lib/commands";
import { getIdentifier, getVersion, listen } from "../lib/host";
import { toasts } from "../lib/toast";
import { errorText } from "../lib/utils";
import { compareVersions } from "../lib/versions";
import { endListeners, keepListeners } from "../lib/listeners";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "up-to-date"
  | "downloading"
  | "downloaded"
  | "installing"
  | "error";

export const STARTUP_DELAY_MS = 30_000;
export const CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;
export const MIN_CHECK_INTERVAL_MS = 60 * 60 * 1000;

export const KEYS = {
  LATEST_VERSION: "vexaloft-update-latest-version",
  DOWNLOAD_URL: "vexaloft-update-download-url",
  MSI_PATH: "vexaloft-update-msi-path",
  LAST_CHECK: "vexaloft-update-last-check",
} as const;

const BUSY: UpdateStatus[] = ["checking", "downloading", "installing"];
export const isBusy = (s: UpdateStatus) => BUSY.includes(s);

interface UpdateState {
  status: UpdateStatus;
  currentVersion: string | null;
  latestVersion: string | null;
  downloadProgress: number;
  downloadedMsiPath: string | null;
  errorMessage: string | null;
  lastCheckTimestamp: number | null;
  periodicCheckIntervalId: ReturnType<typeof setInterval> | null;
  eventUnlisteners: Array<() => void>;
  initializeState(): Promise<void>;
  checkForUpdates(opts?: { silent?: boolean }): Promise<void>;
  downloadUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
  setupEventListeners(): Promise<void>;
  cleanupEventListeners(): void;
  startPeriodicChecks(): void;
  stopPeriodicChecks(): void;
  shouldAutoCheck(): boolean;
  clearError(): void;
}

const storage = {
  get: (k: string) => window.localStorage.getItem(k),
  set: (k: string, v: string) => window.localStorage.setItem(k, v),
  remove: (...ks: string[]) => ks.forEach((k) => window.localStorage.removeItem(k)),
};

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  status: "idle",
  currentVersion: null,
  latestVersion: null,
  downloadProgress: 0,
  downloadedMsiPath: null,
  errorMessage: null,
  lastCheckTimestamp: null,
  periodicCheckIntervalId: null,
  eventUnlisteners: [],

  async initializeState() {
    try {
      const currentVersion = await getVersion();
      set({ currentVersion, status: "idle" });
      const latest = storage.get(KEYS.LATEST_VERSION);
      const lastCheck = storage.get(KEYS.LAST_CHECK);
      set({
        latestVersion: latest,
        downloadedMsiPath: storage.get(KEYS.MSI_PATH),
        lastCheckTimestamp: lastCheck !== null && lastCheck !== "" ? Number(lastCheck) : null,
      });
      if (latest !== null) {
        if (compareVersions(latest, currentVersion) > 0) set({ status: "available" });
        else {
          set({ latestVersion: null });
          storage.remove(KEYS.LATEST_VERSION);
        }
      }
      await get().setupEventListeners();
    } catch (e) {
      console.error("Failed to initialize update state:", e);
      set({ status: "error", errorMessage: errorText(e) });
    }
  },

  async checkForUpdates({ silent = false } = {}) {
    const packageId = await getIdentifier();
    const s = get();
    if (isBusy(s.status)) return;
    if (s.currentVersion === null) {
      set({ status: "error", errorMessage: "Unable to get current version" });
      return;
    }
    set({ status: "checking", errorMessage: null });
    try {
      const { url, version } = await fetchLatestUpdate(packageId);
      const now = Date.now();
      storage.set(KEYS.LAST_CHECK, String(now));
      set({ lastCheckTimestamp: now });
      if (compareVersions(version, s.currentVersion) > 0) {
        set({ status: "available", latestVersion: version });
        storage.set(KEYS.LATEST_VERSION, version);
        storage.set(KEYS.DOWNLOAD_URL, url);
        if (!silent)
          toasts.success("Update available!", { description: `Version ${version} is ready to download`, duration: 5000 });
      } else {
        set({ status: "up-to-date", latestVersion: version });
        if (!silent)
          toasts.success("You're up to date!", {
            description: `You have the latest version (${s.currentVersion})`,
            duration: 3000,
          });
      }
    } catch (e) {
      console.error("Failed to check for updates:", e);
      set({ status: "error", errorMessage: errorText(e) });
      if (!silent)
        toasts.error("Failed to check for updates", {
          description: errorText(e),
          action: { label: "Retry", onClick: () => void get().checkForUpdates() },
        });
    }
  },

  async downloadUpdate() {
    const url = storage.get(KEYS.DOWNLOAD_URL);
    if (!url) {
      set({ status: "error", errorMessage: "No download URL available. Please check for updates first." });
      return;
    }
    const version = get().latestVersion;
    set({ status: "downloading", downloadProgress: 0, errorMessage: null });
    try {
      const path = await command("download_update", { url });
      set({ status: "downloaded", downloadedMsiPath: path });
      storage.set(KEYS.MSI_PATH, path);
      toasts.success("Download complete!", { description: `Version ${version} is ready to install`, duration: 5000 });
    } catch (e) {
      console.error("Download failed:", e);
      set({ status: "error", errorMessage: errorText(e) });
      toasts.error("Download failed", {
        description: errorText(e),
        action: { label: "Retry", onClick: () => void get().downloadUpdate() },
      });
    }
  },

  async installUpdate() {
    const msiPath = get().downloadedMsiPath;
    if (msiPath === null) {
      set({ status: "error", errorMessage: "No downloaded update found. Please download update first." });
      return;
    }
    set({ status: "installing", errorMessage: null });
    try {
      await command("install_update", { msiPath });
    } catch (e) {
      console.error("Installation failed:", e);
      set({ status: "error", errorMessage: errorText(e) });
      toasts.error("Installation failed", {
        description: errorText(e),
        action: { label: "Retry", onClick: () => void get().installUpdate() },
      });
    }
  },

  async setupEventListeners() {
    const ends = await Promise.all([
      listen<number>("update-download-progress", (p) => set({ downloadProgress: p })),
      listen<string>("update-download-complete", (path) => set({ downloadedMsiPath: path })),
      listen("update-install-failed", () => {
        storage.remove(KEYS.LATEST_VERSION, KEYS.DOWNLOAD_URL, KEYS.MSI_PATH);
        set({ status: "idle", latestVersion: null, downloadedMsiPath: null, downloadProgress: 0 });
        toasts.info("Installation failed", { description: "Please check for updates again", duration: 5000 });
      }),
    ]);
    keepListeners(get, set, ends);
  },

  cleanupEventListeners() {
    endListeners(get, set);
  },

  startPeriodicChecks() {
    if (get().periodicCheckIntervalId !== null) return;
    const autoCheck = () => {
      if (get().shouldAutoCheck()) void get().checkForUpdates({ silent: true }).catch(() => undefined);
    };
    setTimeout(autoCheck, STARTUP_DELAY_MS);
    set({ periodicCheckIntervalId: setInterval(autoCheck, CHECK_INTERVAL_MS) });
  },

  stopPeriodicChecks() {
    const id = get().periodicCheckIntervalId;
    if (id === null) return;
    clearInterval(id);
    set({ periodicCheckIntervalId: null });
  },

  shouldAutoCheck() {
    const last = get().lastCheckTimestamp;
    return last === null || Date.now() - last >= MIN_CHECK_INTERVAL_MS;
  },

  clearError() {
    set({ errorMessage: null });
  },
}));

export const useUpdateAvailable = () =>
  useUpdateStore((s) => s.status === "available" || s.status === "downloaded");

/**
 * The backend asked for an update: check, download and install without asking.
 * The install runs only after this run's download succeeded, never with an older
 * stored installer.
 */
export async function runForcedUpdate() {
  const store = useUpdateStore.getState;
  if (isBusy(store().status)) return;
  try {
    toasts.info("Checking for updates...", { duration: 3000 });
    await store().checkForUpdates({ silent: true });
    if (store().status !== "available") {
      toasts.info("No updates available");
      return;
    }
    toasts.info(`Downloading v${store().latestVersion}...`, { duration: 3000 });
    await store().downloadUpdate();
    if (store().status !== "downloaded") return;
    toasts.info("Installing update...", { duration: 3000 });
    await store().installUpdate();
  } catch (e) {
    toasts.error("Force update failed", { description: errorText(e), duration: 5000 });
  }
}
