import type { HTMLAttributes } from "react";
import { cn } from "../../lib/utils";

export function Alert({
  variant = "default",
  className,
  ...props
}: HTMLAttributes<HTMLDivElement> & { variant?: "default" | "destructive" }) {
  return (
    <div
      role="alert"
      data-variant={variant}
      className={cn(
        "w-full rounded-lg border px-4 py-3 text-sm",
        variant === "destructive" ? "border-destructive/50 text-destructive" : "bg-card",
        className,
      )}
      {...props}
    />
  );
}

export function AlertTitle({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("mb-1 font-medium", className)} {...props} />;
}

export function AlertDescription({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("text-sm opacity-90", className)} {...props} />;
}
