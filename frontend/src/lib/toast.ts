import { toast } from "sonner";

// Stores raise toasts through this one object so tests can watch them.
export const toasts = {
  error: (message: string, opts?: { duration?: number }) => toast.error(message, opts),
  success: (message: string, opts?: { duration?: number }) => toast.success(message, opts),
};
