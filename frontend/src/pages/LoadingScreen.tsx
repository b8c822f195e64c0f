import { useEffect, useRef, useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { RegistrationLayout } from "../components/RegistrationLayout";
import { Alert, AlertDescription, AlertTitle } from "../components/ui/alert";
import { Button } from "../components/ui/button";
import { Progress } from "../components/ui/progress";
import { Spinner } from "../components/ui/spinner";
import { INIT_RETRY_DELAY_MS } from "../lib/startup";
import { motionPresets } from "../lib/motionPresets";
import { useHostEvent } from "../lib/useHostEvent";
import { useAuthStore } from "../stores/auth";

/** Seconds left before the automatic retry; none without an error. Restarts on every new error. */
function useRetryCountdown(error: string | null, onRetry: () => void): number | null {
  const [left, setLeft] = useState<number | null>(null);
  const retryRef = useRef(onRetry);
  retryRef.current = onRetry;
  useEffect(() => {
    if (error === null) {
      setLeft(null);
      return;
    }
    const deadline = Date.now() + INIT_RETRY_DELAY_MS;
    setLeft(Math.ceil(INIT_RETRY_DELAY_MS / 1000));
    const timer = setInterval(() => {
      const n = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      if (n > 0) {
        setLeft(n);
        return;
      }
      clearInterval(timer);
      setLeft(null);
      retryRef.current();
    }, 100);
    return () => clearInterval(timer);
  }, [error]);
  return left;
}

export function LoadingScreen({
  error,
  onRetry,
  retrying,
}: {
  error: string | null;
  onRetry: () => void;
  retrying: boolean;
}) {
  const [phase, setPhase] = useState("Initializing...");
  const [progress, setProgress] = useState(0);
  useHostEvent<[string, number]>("splash-progress", ([p, n]) => {
    setPhase(p);
    setProgress(n);
  });
  const countdown = useRetryCountdown(error, onRetry);
  const logout = useAuthStore((s) => s.logout);

  return (
    <RegistrationLayout>
      <div className="flex w-full max-w-sm flex-col gap-6">
        <h1 className="text-2xl">Initializing</h1>
        <AnimatePresence mode="wait" initial={false}>
          {error === null ? (
            <motion.div
              key="progress"
              {...motionPresets.pageEnter}
              {...motionPresets.pageExit}
              className="flex flex-col gap-2"
            >
              <p data-testid="loading-phase" className="text-sm text-muted-foreground">
                {phase}
              </p>
              <Progress value={progress} />
              <p data-testid="loading-progress" className="text-right text-xs">
                {progress}%
              </p>
            </motion.div>
          ) : (
            <motion.div key="error" {...motionPresets.pageEnter} {...motionPresets.pageExit}>
              <Alert variant="destructive">
                <AlertTitle>Initialization Failed</AlertTitle>
                <AlertDescription>An error occurred during initialization</AlertDescription>
                {countdown !== null && (
                  <AlertDescription data-testid="retry-countdown">
                    Retrying in {countdown} seconds...
                  </AlertDescription>
                )}
              </Alert>
            </motion.div>
          )}
        </AnimatePresence>
        <motion.div
          className="flex flex-col gap-3"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          transition={{ delay: 0.1, duration: 0.3 }}
        >
          <Button size="lg" disabled={error === null || retrying} onClick={onRetry}>
            {retrying ? (
              <>
                <Spinner /> Retrying...
              </>
            ) : (
              "Retry Now"
            )}
          </Button>
          <Button size="lg" variant="outline" disabled={retrying} onClick={() => void logout()}>
            Logout
          </Button>
        </motion.div>
      </div>
    </RegistrationLayout>
  );
}
