import { Toaster, type ToasterProps } from "sonner";
import { CircleCheck, Info, Loader2, OctagonX, TriangleAlert } from "lucide-react";

/** The window's stack of short messages in the popover colours; light or dark after the system. */
export function ToastStack({ style, ...props }: ToasterProps) {
  return (
    <Toaster
      theme="system"
      position="bottom-right"
      offset={24}
      gap={14}
      visibleToasts={3}
      duration={4000}
      icons={{
        success: <CircleCheck className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleAlert className="size-4" />,
        error: <OctagonX className="size-4" />,
        loading: <Loader2 className="size-4 animate-spin" />,
      }}
      style={
        {
          "--normal-bg": "var(--popover)",
          "--normal-text": "var(--popover-foreground)",
          "--normal-border": "var(--border)",
          "--border-radius": "var(--radius)",
          ...style,
        } as React.CSSProperties
      }
      {...props}
    />
  );
}
