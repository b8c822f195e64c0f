import { useHostEvent } from "../lib/useHostEvent";
import { runForcedUpdate } from "../stores/update";

/** Turns the backend's "force-update" into check, download and install. */
export function ForceUpdateListener() {
  useHostEvent("force-update", () => void runForcedUpdate());
  return null;
}
