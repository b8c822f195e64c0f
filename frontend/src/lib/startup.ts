import { command } from "./commands";
import { listen } from "./host";
import { toasts } from "./toast";
import { errorText } from "./utils";
import { useAuthStore } from "../stores/auth";
import { useAutostartStore } from "../stores/autostart";
import { useServiceStore } from "../stores/service";
import { useUpdateStore } from "../stores/update";

export const INIT_RETRY_DELAY_MS = 10000;

/** Sends a phase to every window; a failed report is logged and never fails the caller. */
export async function reportSplashProgress(phase: string, progress: number) {
  try {
    await command("update_splash_progress", { phase, progress });
  } catch (e) {
    console.error("Failed to update splash progress:", e);
  }
}

/** One run of the start-up sequence: what teardown touches and what a failure reports to. */
export class StartupRun {
  current = true;
  readonly controller = new AbortController();
  private endErrorSubscription?: () => void;

  constructor(private readonly onError: (text: string) => void) {}

  adoptErrorSubscription(end: () => void) {
    if (this.current) this.endErrorSubscription = end;
    else end();
  }

  /** Before a retry and when the main view goes away; an unfinished run goes on but stays silent. */
  tearDown() {
    this.current = false;
    this.controller.abort();
    useUpdateStore.getState().stopPeriodicChecks();
    this.endErrorSubscription?.();
    this.endErrorSubscription = undefined;
  }

  fail(text: string) {
    this.onError(text);
  }
}

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function runStartupSequence(run: StartupRun): Promise<void> {
  try {
    const end = await listen<string>("error", (message) => toasts.error(String(message), { duration: 5000 }));
    run.adoptErrorSubscription(end);

    await reportSplashProgress("Initializing...", 15);
    const update = useUpdateStore.getState();
    await update.initializeState();
    await update.setupEventListeners();
    update.startPeriodicChecks();

    await reportSplashProgress("Configuring auto-start...", 20);
    try {
      await useAutostartStore.getState().initializeAutostartOnFirstLaunch();
    } catch (e) {
      console.error("Failed to initialize autostart:", e);
    }

    await reportSplashProgress("Setting up service listeners...", 30);
    await useServiceStore.getState().setupEventListeners();

    await reportSplashProgress("Loading utilities...", 40);
    await pause(300);

    await reportSplashProgress("Checking authentication...", 55);
    await useAuthStore.getState().checkAuth(run.controller.signal);

    await reportSplashProgress("Finalizing...", 70);
    await pause(200);

    await reportSplashProgress("Verifying hardware compatibility", 80);
    await useServiceStore.getState().checkCompatibility();

    if (
      run.current &&
      useAuthStore.getState().authenticated &&
      useServiceStore.getState().compatibilityStatus === "compatible"
    ) {
      await reportSplashProgress("Starting background service...", 90);
      await useServiceStore.getState().startService();
    }

    await reportSplashProgress("Ready!", 100);
    await pause(200);
  } catch (e) {
    console.error("Initialization error:", e);
    if (run.current) {
      const text = errorText(e);
      run.fail(text);
      await reportSplashProgress("Error loading application", 0);
      toasts.error(`Failed to initialize: ${text}`, { duration: 5000 });
    }
  }
  if (run.current) {
    // The reply is not used: a failed hand-over must not stop the page.
    await command("mark_frontend_loaded").catch(() => undefined);
  }
}
