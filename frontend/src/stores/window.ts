import { command } from "../lib/commands";
import { invoke } from "../lib/host";

// What a view asks of its own window and of the notifications window. Failures
// are logged: none of these has a reply a view could act on.

function logged(what: string, call: Promise<unknown>) {
  call.catch((e) => console.error(`${what}:`, e));
}

/** Minimizes the calling window. */
export function minimizeWindow() {
  logged("Failed to minimize window", invoke("plugin:window|minimize"));
}

/** Hides the calling window; the program keeps running in the tray. */
export function hideWindow() {
  logged("Failed to hide window", invoke("plugin:window|hide"));
}

/** Lets the pressed mouse button move the frameless window. */
export function startDragging() {
  logged("Failed to start dragging", invoke("plugin:window|start_dragging"));
}

/** Opens an address in the system's default browser; the page itself never navigates away. */
export function openInBrowser(url: string) {
  logged("Failed to open link", invoke("plugin:shell|open", { path: url }));
}

export function showNotifications() {
  logged("show_notifications", command("show_notifications"));
}

export function hideNotifications() {
  logged("hide_notifications", command("hide_notifications"));
}

/** Sizes the notifications window to `height` logical pixels. */
export function resizeNotifications(height: number) {
  logged("resize_notifications", command("resize_notifications", { height }));
}
