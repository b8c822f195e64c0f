import type { MouseEvent } from "react";
import { startDragging } from "../stores/window";

/** Pressing the left button in a drag region moves the frameless window. */
export function startWindowDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  startDragging();
}
