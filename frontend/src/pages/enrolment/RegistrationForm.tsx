import { useEffect, useState, type FormEvent } from "react";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Spinner } from "../../components/ui/spinner";
import { toasts } from "../../lib/toast";
import { useEnrolmentStore } from "../../stores/enrolment";

/** `hostName`: the default device name, put in only while the field is empty. */
export function RegistrationForm({ hostName }: { hostName: string | null }) {
  const status = useEnrolmentStore((s) => s.status);
  const error = useEnrolmentStore((s) => s.error);
  const register = useEnrolmentStore((s) => s.register);
  const [slug, setSlug] = useState("");
  const [name, setName] = useState("");
  const registering = status === "registering";

  useEffect(() => {
    if (hostName) setName((cur) => (cur === "" ? hostName : cur));
  }, [hostName]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const s = slug.trim();
    const n = name.trim();
    if (!s) return void toasts.error("Enter the workspace slug.");
    if (!n) return void toasts.error("Enter a name for this device.");
    void register(s, n);
  };

  return (
    <form onSubmit={submit} className="flex w-full max-w-sm flex-col gap-4" noValidate>
      <label className="flex flex-col gap-1.5 text-sm">
        Workspace slug
        <Input
          value={slug}
          onChange={(e) => setSlug(e.target.value)}
          placeholder="acme-studio"
          autoComplete="off"
          autoCapitalize="off"
          autoCorrect="off"
          spellCheck={false}
          autoFocus
          disabled={registering}
        />
      </label>
      <label className="flex flex-col gap-1.5 text-sm">
        Device name
        <Input
          value={name}
          onChange={(e) => setName(e.target.value)}
          placeholder="Front Desk PC"
          disabled={registering}
        />
      </label>
      <p className="text-xs text-muted-foreground">
        A workspace admin must approve this machine. If the slug is misspelled, the registration will never be
        approved.
      </p>
      {error && (
        <Alert variant="destructive">
          <AlertTitle>Could not register</AlertTitle>
          <AlertDescription>{error}</AlertDescription>
        </Alert>
      )}
      <Button type="submit" size="lg" disabled={registering}>
        {registering ? (
          <>
            <Spinner /> Registering...
          </>
        ) : (
          "Register this device"
        )}
      </Button>
    </form>
  );
}
