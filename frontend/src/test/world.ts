import { vi } from "vitest";
import { forgetCachedTokens } from "../lib/tokens";
import { toasts } from "../lib/toast";
import { useAuthStore } from "../stores/auth";
import { useAutostartStore } from "../stores/autostart";
import { useEnrolmentStore } from "../stores/enrolment";
import { useServiceStore } from "../stores/service";
import { FakeHost } from "./fakeHost";

/** Fresh stores, quiet console, watched toasts and a host answering the start-up commands. */
export function freshWorld(token = "") {
  forgetCachedTokens();
  useAuthStore.setState(useAuthStore.getInitialState());
  useServiceStore.setState(useServiceStore.getInitialState());
  useEnrolmentStore.setState(useEnrolmentStore.getInitialState());
  useAutostartStore.setState(useAutostartStore.getInitialState());
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(toasts, "error").mockImplementation(() => 0);
  vi.spyOn(toasts, "success").mockImplementation(() => 0);
  return new FakeHost()
    .on("get_api_token", token)
    .on("verify_compatibility", 0)
    .on("update_splash_progress", null)
    .on("mark_frontend_loaded", null)
    .on("start_service", true)
    .on("stop_service", null)
    .on("get_hostname", "studio-pc")
    .on("plugin:app|version", "0.9.0")
    .on("plugin:autostart|enable", null)
    .on("plugin:autostart|disable", null)
    .on("plugin:autostart|is_enabled", true)
    .install();
}

export function splashReports(host: FakeHost): Array<[unknown, unknown]> {
  return host.callsOf("update_splash_progress").map((c) => [c.args.phase, c.args.progress]);
}
