import { toast } from "sonner";

export interface ToastOptions {
  duration?: number;
  description?: string;
  action?: { label: string; onClick: () => void };
}

// Stores raise toasts through this one object so tests can watch them.
export const toasts = {
  error: (message: string, opts?: ToastOptions) => toast.error(message, opts),
  success: (message: string, opts?: ToastOptions) => toast.success(message, opts),
  info: (message: string, opts?: ToastOptions) => toast.info(message, opts),
};
