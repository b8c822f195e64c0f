import { Card } from "../../components/ui/card";
import { useAppVersion } from "../../lib/useAppVersion";
import { PRODUCT_NAME } from "../../lib/product";
import { UpdateCards } from "./UpdateCards";

function Value({ label, children }: { label: string; children: string }) {
  return (
    <div className="flex justify-between py-1 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span>{children}</span>
    </div>
  );
}

export function AboutView() {
  const version = useAppVersion("Loading...");
  return (
    <div className="flex flex-col gap-6">
      <h2 className="text-xl">About</h2>
      <UpdateCards />
      <h3 className="text-base">Application</h3>
      <Card>
        <Value label="Name">{PRODUCT_NAME}</Value>
        <Value label="Version">{version}</Value>
        <Value label="Environment">production</Value>
      </Card>
    </div>
  );
}
