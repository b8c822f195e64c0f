import { cn } from "../lib/utils";

/** The brand mark: a quill stroke inside a rounded frame. */
export function AppLogo({ className, size = 40 }: { className?: string; size?: number }) {
  return (
    <svg
      aria-hidden
      viewBox="0 0 64 64"
      width={size}
      height={size}
      className={cn("shrink-0", className)}
      fill="none"
      stroke="currentColor"
      strokeWidth={4}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <rect x="6" y="6" width="52" height="52" rx="14" />
      <path d="M22 44 L42 20 M42 20 L46 30 M42 20 L32 22" />
      <circle cx="22" cy="44" r="3" fill="currentColor" />
    </svg>
  );
}
