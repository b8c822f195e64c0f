import { useEffect, useRef } from "react";
import { listen } from "./host";

/** Subscribes to a host event for the component's life; a refused subscription is logged. */
export function useHostEvent<T>(event: string, handler: (payload: T) => void, onListening?: () => void) {
  const ref = useRef(handler);
  ref.current = handler;
  const readyRef = useRef(onListening);
  readyRef.current = onListening;
  useEffect(() => {
    let end: (() => void) | undefined;
    let live = true;
    listen<T>(event, (p) => ref.current(p))
      .then((u) => {
        if (live) {
          end = u;
          readyRef.current?.();
        } else u();
      })
      .catch((e) => console.error(`Failed to listen to ${event}:`, e));
    return () => {
      live = false;
      end?.();
    };
  }, [event]);
}
