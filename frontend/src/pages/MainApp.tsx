import { useCallback, useEffect, useState } from "react";
import { ContextMenuBlocker, ReloadKeyBlocker } from "../components/Blockers";
import { ForceUpdateListener } from "../components/ForceUpdateListener";
import { ToastStack } from "../components/ToastStack";
import { WindowControls } from "../components/WindowControls";
import { WindowFrame } from "../components/WindowFrame";
import { runStartupSequence, StartupRun } from "../lib/startup";
import { useAuthStore } from "../stores/auth";
import { Dashboard } from "./Dashboard";
import { EnrolmentPage } from "./enrolment/EnrolmentPage";
import { LoadingScreen } from "./LoadingScreen";

export function MainApp() {
  const [startupError, setStartupError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [retrying, setRetrying] = useState(false);
  const uninitialized = useAuthStore((s) => s.uninitialized);
  const authenticated = useAuthStore((s) => s.authenticated);

  // One run per attempt; a retry (or leaving) tears the current run down first.
  useEffect(() => {
    const run = new StartupRun((text) => {
      setStartupError(text);
      setRetrying(false);
    });
    void runStartupSequence(run);
    return () => run.tearDown();
  }, [attempt]);

  const retry = useCallback(() => {
    setStartupError(null);
    setRetrying(true);
    setAttempt((n) => n + 1);
  }, []);

  if (uninitialized)
    return (
      <>
        <LoadingScreen error={startupError} onRetry={retry} retrying={retrying} />
        <WindowFrame />
      </>
    );

  return (
    <>
      <ReloadKeyBlocker />
      <ContextMenuBlocker />
      <ForceUpdateListener />
      <WindowControls />
      <ToastStack richColors closeButton />
      {authenticated ? <Dashboard /> : <EnrolmentPage />}
      <WindowFrame />
    </>
  );
}
