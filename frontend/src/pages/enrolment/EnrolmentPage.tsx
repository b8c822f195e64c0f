import { useEffect, useState } from "react";
import { RegistrationLayout } from "../../components/RegistrationLayout";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/spinner";
import { getHostName, useEnrolmentStore, type EnrolmentStatus } from "../../stores/enrolment";
import { useEnrolmentPolling } from "../../stores/enrolmentHooks";
import { RegistrationForm } from "./RegistrationForm";
import { WaitingView } from "./WaitingView";

const STOPPED_TEXT: Partial<Record<EnrolmentStatus, string>> = {
  rejected: "An administrator declined this registration.",
  expired: "Nobody approved this machine in time. The approval window is 15 minutes.",
  lost: "This registration is no longer valid.",
  confirm_failed:
    "The device was enrolled, but we could not confirm it. The credentials are stored; retrying will not create a new registration.",
};

function StoppedView({ status }: { status: EnrolmentStatus }) {
  const { retryConfirm, restartEnrolment, resetEnrolment } = useEnrolmentStore.getState();
  const confirmFailed = status === "confirm_failed";
  return (
    <div className="flex w-full max-w-sm flex-col gap-4">
      <Alert variant="destructive">
        <AlertTitle>Enrolment stopped</AlertTitle>
        <AlertDescription>{STOPPED_TEXT[status]}</AlertDescription>
      </Alert>
      <Button size="lg" onClick={() => void (confirmFailed ? retryConfirm() : restartEnrolment())}>
        {confirmFailed ? "Retry" : "Try again"}
      </Button>
      <Button variant="outline" onClick={resetEnrolment}>
        Change workspace
      </Button>
    </div>
  );
}

function CredentialLost() {
  return (
    <div className="flex w-full max-w-sm flex-col gap-4">
      <Alert variant="destructive">
        <AlertTitle>This device is already enrolled</AlertTitle>
        <AlertDescription>
          This machine's device credential can only ever be issued once, and it has already been collected — so it
          cannot connect. Ask a quillory administrator to end this device, then register again to enrol it afresh.
        </AlertDescription>
      </Alert>
      <Button variant="outline" onClick={() => useEnrolmentStore.getState().resetEnrolment()}>
        Start over
      </Button>
    </div>
  );
}

/** The computer's host name, asked once while the page is shown; null until it answers or when it fails. */
function useHostName(): string | null {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getHostName()
      .then((h) => {
        if (live && typeof h === "string") setName(h);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return name;
}

export function EnrolmentPage() {
  const status = useEnrolmentStore((s) => s.status);
  useEnrolmentPolling();
  const hostName = useHostName();

  // Shown with "delivered" only after a sign-out in the same run: start afresh at the form.
  useEffect(() => {
    if (useEnrolmentStore.getState().status === "delivered") useEnrolmentStore.getState().resetEnrolment();
  }, []);

  let content;
  switch (status) {
    case "credential_lost":
      content = <CredentialLost />;
      break;
    case "idle":
    case "registering":
    case "error":
      content = <RegistrationForm hostName={hostName} />;
      break;
    case "rejected":
    case "expired":
    case "lost":
    case "confirm_failed":
      content = <StoppedView status={status} />;
      break;
    case "confirming":
      content = (
        <div className="flex items-center gap-3 text-sm">
          <Spinner /> Approved — finishing setup...
        </div>
      );
      break;
    default:
      content = <WaitingView />;
  }
  return (
    <RegistrationLayout>
      <div data-testid="enrolment-page" data-status={status} className="contents">
        {content}
      </div>
    </RegistrationLayout>
  );
}
