import type { HTMLAttributes } from "react";
import { cn } from "../../lib/utils";

export function Badge({
  variant = "default",
  className,
  ...props
}: HTMLAttributes<HTMLSpanElement> & { variant?: "default" | "outline" }) {
  return (
    <span
      data-variant={variant}
      className={cn(
        "inline-flex items-center rounded-md px-2 py-0.5 text-xs font-medium",
        variant === "outline" ? "border" : "bg-primary text-primary-foreground",
        className,
      )}
      {...props}
    />
  );
}
