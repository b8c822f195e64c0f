import type { MouseEvent } from "react";
import { invoke } from "./host";

/** Pressing the left button in a drag region moves the frameless window. */
export function startWindowDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  invoke("plugin:window|start_dragging").catch((err) => console.error("Failed to start dragging:", err));
}
