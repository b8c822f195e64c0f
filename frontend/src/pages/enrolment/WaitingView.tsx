import type { MouseEvent } from "react";
import { Copy } from "lucide-react";
import { Alert, AlertDescription } from "../../components/ui/alert";
import { Button } from "../../components/ui/button";
import { CodeCells } from "../../components/ui/code-cells";
import { ENROLMENT_ORIGIN } from "../../lib/enrolment";
import { toasts } from "../../lib/toast";
import { useEnrolmentStore } from "../../stores/enrolment";
import { useApprovalCountdown } from "../../stores/enrolmentHooks";
import { openInBrowser } from "../../stores/window";

export function formatCountdown(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

function enrolmentHost(): string {
  try {
    return new URL(ENROLMENT_ORIGIN).host;
  } catch {
    return ENROLMENT_ORIGIN;
  }
}

function openEnrolmentApp(e: MouseEvent) {
  e.preventDefault();
  openInBrowser(ENROLMENT_ORIGIN);
}

export function DeviceCodeDisplay({ code }: { code: string | null }) {
  const copy = async () => {
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code);
      toasts.success("Code copied to clipboard");
    } catch {
      // A clipboard failure is not reported.
    }
  };
  return (
    <div className="flex w-full flex-col gap-2">
      <span className="text-sm text-muted-foreground">Device code</span>
      <CodeCells value={code ? code.toUpperCase() : "--------"} groups={[4, 4]} label="Device code" />
      <Button variant="outline" className="w-full" disabled={!code} onClick={() => void copy()}>
        <Copy className="size-4" /> Copy code
      </Button>
    </div>
  );
}

export function WaitingView() {
  const status = useEnrolmentStore((s) => s.status);
  const code = useEnrolmentStore((s) => s.code);
  const error = useEnrolmentStore((s) => s.error);
  const left = useApprovalCountdown();
  return (
    <div className="flex w-full max-w-sm flex-col gap-5">
      <ol className="flex list-decimal flex-col gap-1.5 pl-5 text-sm">
        <li>
          Ask a{" "}
          <a href={ENROLMENT_ORIGIN} onClick={openEnrolmentApp} className="text-primary underline">
            {enrolmentHost()}
          </a>{" "}
          workspace admin to open the workspace's device list
        </li>
        <li>They approve the pending registration that matches the code below</li>
        <li>This machine connects automatically once approved</li>
      </ol>
      <DeviceCodeDisplay code={code} />
      {left !== null && (
        <p data-testid="approval-countdown" className="text-center text-sm text-muted-foreground">
          {status === "finalising" ? "Approved — finalising..." : `Approval window closes in ${formatCountdown(left)}`}
        </p>
      )}
      {error && (
        <Alert>
          <AlertDescription>{error}</AlertDescription>
        </Alert>
      )}
    </div>
  );
}
