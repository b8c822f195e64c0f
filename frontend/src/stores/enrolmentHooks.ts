import { useEffect, useState } from "react";
import {
  DEFAULT_POLL_AFTER_SECONDS,
  EXPIRY_GRACE_MS,
  MIN_POLL_DELAY_MS,
  isPollingStatus,
  useEnrolmentStore,
} from "./enrolment";

/** Drives the status requests while the enrolment page is shown. */
export function useEnrolmentPolling() {
  const status = useEnrolmentStore((s) => s.status);
  useEffect(() => {
    if (!isPollingStatus(status)) return;
    let stopped = false;
    let controller: AbortController | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = (reason: string) => {
      if (stopped) return;
      stopped = true;
      controller?.abort();
      clearTimeout(timer);
      console.info(`quillory enrolment polling stopped: ${reason}`);
    };
    const step = async () => {
      const s = useEnrolmentStore.getState();
      if (!isPollingStatus(s.status)) return stop("left polling state");
      if (s.expiresAtMs !== null && Date.now() > s.expiresAtMs + EXPIRY_GRACE_MS) {
        useEnrolmentStore.setState({ status: "expired", registrationId: null, pollToken: null, code: null });
        return stop("approval window closed");
      }
      controller = new AbortController();
      await s.pollRegistration(controller.signal);
      if (stopped) return;
      const after = useEnrolmentStore.getState();
      if (!isPollingStatus(after.status)) return stop("resolved");
      const wait = Math.max(
        (after.pollAfterSeconds || DEFAULT_POLL_AFTER_SECONDS) * 1000,
        after.backoffMs,
        MIN_POLL_DELAY_MS,
      );
      timer = setTimeout(() => void step(), wait);
    };
    void step();
    return () => stop("cleanup");
  }, [status]);
}

/** Whole seconds until the approval window closes (never below 0); none without a window. */
export function useApprovalCountdown(): number | null {
  const expiresAtMs = useEnrolmentStore((s) => s.expiresAtMs);
  const compute = () => (expiresAtMs === null ? null : Math.max(0, Math.round((expiresAtMs - Date.now()) / 1000)));
  const [left, setLeft] = useState(compute);
  useEffect(() => {
    setLeft(compute());
    if (expiresAtMs === null) return;
    const t = setInterval(() => setLeft(compute()), 1000);
    return () => clearInterval(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [expiresAtMs]);
  return left;
}

/** The enrolled device's details, loaded once when shown (30 s cache); refresh forces a load. */
export function useDeviceDetails() {
  const device = useEnrolmentStore((s) => s.device);
  const workspace = useEnrolmentStore((s) => s.workspace);
  const loading = useEnrolmentStore((s) => s.deviceLoading);
  const error = useEnrolmentStore((s) => s.deviceError);
  const fetchedAt = useEnrolmentStore((s) => s.deviceFetchedAt);
  useEffect(() => {
    void useEnrolmentStore.getState().fetchDevice();
  }, []);
  const refresh = () => useEnrolmentStore.getState().fetchDevice({ force: true });
  return { device, workspace, loading, error, fetchedAt, refresh };
}
