import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubFetch, type Reply, type SeenRequest } from "../../test/fetchStub";
import { freshWorld } from "../../test/world";
import { toasts } from "../../lib/toast";
import { useAuthStore } from "../../stores/auth";
import { useEnrolmentStore } from "../../stores/enrolment";
import { useServiceStore } from "../../stores/service";
import { EnrolmentPage } from "./EnrolmentPage";

const T0 = Date.parse("2026-03-01T10:00:00Z");
const s = () => useEnrolmentStore.getState();
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

type Script = { register?: Reply | (() => Reply); status: Array<Reply>; auth?: Reply };

/** Enrolment-service and backend answers by path; status replies are taken in turn, the last repeats. */
function service(script: Script) {
  const statusReplies = [...script.status];
  return stubFetch((req: SeenRequest) => {
    if (req.url.endsWith("/api/host/register"))
      return (typeof script.register === "function" ? script.register() : script.register) ?? { status: 200, body: { id: "r1", poll_token: "pt", code: "abcd1234", poll_after_seconds: 5 } };
    if (req.url.endsWith("/api/host/registration/status"))
      return statusReplies.length > 1 ? statusReplies.shift()! : statusReplies[0];
    if (req.url.endsWith("/api/host")) return script.auth ?? { status: 200, body: { user: {}, device: { name: "PC" } } };
    return { status: 404 };
  });
}

function statusTimes(seen: Array<{ url: string; at: number }>) {
  return seen.filter((r) => r.url.endsWith("/registration/status")).map((r) => (r.at - T0) / 1000);
}

async function registerVia(slug = "acme-studio") {
  render(<EnrolmentPage />);
  await tick(0);
  fireEvent.change(screen.getByLabelText("Workspace slug"), { target: { value: `  ${slug} ` } });
  fireEvent.click(screen.getByRole("button", { name: "Register this device" }));
  await tick(0);
}

let host: ReturnType<typeof freshWorld>;
beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  host = freshWorld()
    .on("store_api_token", null)
    .on("store_quillory_host_token", null)
    .on("clear_api_token", null)
    .on("clear_all_data", null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("registration form", () => {
  it("prefills the device name from the host name and sends trimmed fields", async () => {
    const { seen } = service({ status: [{ status: 200, body: { status: "pending" } }] });
    await registerVia();
    expect(seen[0].body).toEqual({ workspace_slug: "acme-studio", name: "studio-pc" });
    expect(s()).toMatchObject({ status: "pending", registrationId: "r1", pollToken: "pt", code: "abcd1234" });
    expect(screen.getByRole("group", { name: "Device code" })).toBeInTheDocument();
    const cells = screen.getAllByLabelText(/Device code character/).map((e) => (e as HTMLInputElement).value);
    expect(cells.join("")).toBe("ABCD1234");
  });

  it.each([
    ["slug", "", "studio-pc", "Enter the workspace slug."],
    ["name", "acme", "   ", "Enter a name for this device."],
  ])("empty %s gives a toast and no request", async (_w, slug, name, text) => {
    const { fn } = service({ status: [] });
    render(<EnrolmentPage />);
    await tick(0);
    fireEvent.change(screen.getByLabelText("Workspace slug"), { target: { value: slug } });
    fireEvent.change(screen.getByLabelText("Device name"), { target: { value: name } });
    fireEvent.click(screen.getByRole("button", { name: "Register this device" }));
    expect(toasts.error).toHaveBeenCalledWith(text);
    expect(fn).not.toHaveBeenCalled();
  });

  it("failures stay on the form; submitting again starts a new registration", async () => {
    const { seen } = stubFetch(new TypeError("Failed to fetch"), { status: 422 }, { status: 200, body: { id: "r2", poll_token: "p", code: "x" } }, "hang");
    await registerVia();
    expect(screen.getByText("Could not register")).toBeInTheDocument();
    expect(screen.getByText("Could not reach quillory. Check the connection and try again.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Register this device" }));
    await tick(0);
    expect(screen.getByText("quillory rejected the registration request (HTTP 422).")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Register this device" }));
    await tick(0);
    expect(s().status).toBe("pending");
    expect(seen.filter((r) => r.url.endsWith("/register"))).toHaveLength(3);
  });

  it("has no heading of its own; Change workspace brings back an empty slug and the host name, asked once", async () => {
    service({ status: [{ status: 200, body: { status: "rejected" } }] });
    render(<EnrolmentPage />);
    await tick(0);
    expect(screen.queryByRole("heading")).toBeNull();
    fireEvent.change(screen.getByLabelText("Workspace slug"), { target: { value: "acme-studio" } });
    fireEvent.change(screen.getByLabelText("Device name"), { target: { value: "Front Desk" } });
    fireEvent.click(screen.getByRole("button", { name: "Register this device" }));
    await tick(0);
    expect(screen.queryByRole("heading")).toBeNull();
    expect(s()).toMatchObject({ status: "rejected", lastSlug: "acme-studio", lastName: "Front Desk" });
    fireEvent.click(screen.getByRole("button", { name: "Change workspace" }));
    await tick(0);
    expect(screen.getByLabelText("Workspace slug")).toHaveValue("");
    expect(screen.getByLabelText("Device name")).toHaveValue("studio-pc");
    expect(host.callsOf("get_hostname")).toHaveLength(1);
  });

  it("a host name that arrives after the user typed a name does not replace it; a failed query leaves the field empty", async () => {
    let answer!: (v: string) => void;
    host.on("get_hostname", () => new Promise<string>((r) => (answer = r)));
    const { unmount } = render(<EnrolmentPage />);
    await tick(0);
    fireEvent.change(screen.getByLabelText("Device name"), { target: { value: "Mine" } });
    answer("studio-pc");
    await tick(0);
    expect(screen.getByLabelText("Device name")).toHaveValue("Mine");
    unmount();
    host.fail("get_hostname", "failed to fetch hostname x");
    render(<EnrolmentPage />);
    await tick(0);
    expect(screen.getByLabelText("Device name")).toHaveValue("");
  });
});

describe("polling schedule", () => {
  it.each([
    [0, [0, 5, 10, 15]],
    [undefined, [0, 5, 10, 15]],
    [1, [0, 2, 4, 6, 8, 10, 12, 14]],
  ])("poll_after_seconds %j: requests at %j s", async (after, times) => {
    const { seen } = service({
      register: { status: 200, body: { id: "r1", poll_token: "pt", code: "c", poll_after_seconds: after } },
      status: [{ status: 200, body: { status: "pending", poll_after_seconds: after } }],
    });
    await registerVia();
    await tick(15_500);
    expect(statusTimes(seen)).toEqual(times);
  });

  it("two 502s pause 5 s then 10 s with the finalising text; a good reply resets the pause", async () => {
    const { seen } = service({
      status: [{ status: 502 }, { status: 502 }, { status: 200, body: { status: "pending" } }],
    });
    await registerVia();
    expect(screen.getByText("Still finalising on the server — retrying.")).toBeInTheDocument();
    expect(s().backoffMs).toBe(5000);
    await tick(5000);
    expect(s().backoffMs).toBe(10000);
    await tick(10_000);
    expect(s()).toMatchObject({ backoffMs: 0, error: null });
    await tick(5000);
    expect(statusTimes(seen)).toEqual([0, 5, 15, 20]);
  });

  it("transport failures: the first shows nothing, the second says quillory cannot be reached", async () => {
    service({ status: [new TypeError("Failed to fetch"), new TypeError("Failed to fetch"), { status: 200, body: { status: "pending" } }] });
    await registerVia();
    expect(s()).toMatchObject({ transportFailures: 1, error: null, backoffMs: 5000 });
    await tick(5000);
    expect(screen.getByText("Cannot reach quillory. Check the connection.")).toBeInTheDocument();
    await tick(10_000);
    expect(s()).toMatchObject({ transportFailures: 0, error: null });
  });

  it.each([
    [429, "Rate limited — backing off."],
    [500, "quillory returned HTTP 500 — retrying."],
    [401, "quillory returned HTTP 401 — retrying."],
  ])("status %i keeps polling with %j", async (code, text) => {
    service({ status: [{ status: code }] });
    await registerVia();
    expect(s()).toMatchObject({ status: "pending", error: text, backoffMs: 5000 });
  });

  it("backoff doubles up to 60 s", async () => {
    const { seen } = service({ status: [{ status: 503 }] });
    await registerVia();
    await tick(5 + 10 + 20 + 40 + 60 + 60 + 1);
    await tick((5 + 10 + 20 + 40 + 60 + 60) * 1000);
    expect(statusTimes(seen)).toEqual([0, 5, 15, 35, 75, 135, 195]);
  });

  it("404 ends polling as lost", async () => {
    const { seen } = service({ status: [{ status: 404 }] });
    await registerVia();
    expect(screen.getByText("This registration is no longer valid.")).toBeInTheDocument();
    await tick(30_000);
    expect(statusTimes(seen)).toEqual([0]);
    // The page's own clean-up may see the new status before the poller does.
    expect(console.info).toHaveBeenCalledWith(expect.stringMatching(/^quillory enrolment polling stopped: (resolved|cleanup)$/));
  });

  it("a change from pending to finalising polls again at once and shows the finalising text", async () => {
    const { seen } = service({
      status: [
        { status: 200, body: { status: "pending" } },
        { status: 200, body: { status: "approved" } },
        { status: 200, body: { status: "delivering" } },
      ],
    });
    await registerVia();
    await tick(5000);
    expect(s().status).toBe("finalising");
    expect(screen.getByTestId("approval-countdown")).toHaveTextContent("Approved — finalising...");
    expect(statusTimes(seen)).toEqual([0, 5, 5]);
  });

  it("approval window plus 30 s: expired, and Try again registers anew with the same slug and name", async () => {
    const { seen } = service({
      register: () => ({
        status: 200,
        body: { id: "r1", poll_token: "pt", code: "c", expires_at: new Date(Date.now() + 60_000).toISOString() },
      }),
      status: [{ status: 200, body: { status: "pending" } }],
    });
    await registerVia();
    expect(screen.getByTestId("approval-countdown")).toHaveTextContent("Approval window closes in 1:00");
    await tick(60_000);
    expect(screen.getByTestId("approval-countdown")).toHaveTextContent("Approval window closes in 0:00");
    await tick(35_000);
    expect(s().status).toBe("expired");
    expect(statusTimes(seen).at(-1)).toBeLessThanOrEqual(90);
    expect(console.info).toHaveBeenCalledWith("quillory enrolment polling stopped: approval window closed");
    expect(screen.getByText("Nobody approved this machine in time. The approval window is 15 minutes.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await tick(0);
    const regs = seen.filter((r) => r.url.endsWith("/register"));
    expect(regs).toHaveLength(2);
    expect(regs[1].body).toEqual(regs[0].body);
    expect(s().status).toBe("pending");
  });

  it("without a parsable expires_at the countdown starts at 15:00", async () => {
    service({
      register: { status: 200, body: { id: "r1", poll_token: "pt", code: "c", expires_at: "soon" } },
      status: ["hang"],
    });
    await registerVia();
    expect(screen.getByTestId("approval-countdown")).toHaveTextContent("Approval window closes in 15:00");
    await tick(55_000);
    expect(screen.getByTestId("approval-countdown")).toHaveTextContent("Approval window closes in 14:05");
  });
});

describe("delivery", () => {
  it("delivered with both tokens: stored, confirmed, service started, toast", async () => {
    useServiceStore.setState({ compatibilityStatus: "compatible" });
    service({ status: [{ status: 200, body: { status: "delivered", host_token: "H", quillory_host_token: "Q" } }] });
    await registerVia();
    await tick(0);
    expect(host.callsOf("store_api_token")[0].args).toEqual({ token: "H" });
    expect(host.callsOf("store_quillory_host_token")[0].args).toEqual({ token: "Q" });
    expect(s()).toMatchObject({ status: "delivered", code: null });
    expect(useAuthStore.getState().authenticated).toBe(true);
    expect(host.callsOf("start_service")).toHaveLength(1);
    expect(toasts.success).toHaveBeenCalledWith("Device approved! Redirecting to dashboard...");
  });

  it("delivered without host_token: the quillory token is kept and the page says already enrolled", async () => {
    service({ status: [{ status: 200, body: { status: "delivered", quillory_host_token: "Q" } }] });
    await registerVia();
    expect(host.callsOf("store_quillory_host_token")).toHaveLength(1);
    expect(host.callsOf("store_api_token")).toHaveLength(0);
    expect(screen.getByText("This device is already enrolled")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Start over" }));
    expect(s().status).toBe("idle");
  });

  it("a refused token check: confirm_failed, then Retry without a token asks to register again", async () => {
    host.on("get_api_token", "");
    service({
      status: [{ status: 200, body: { status: "delivered", host_token: "H", quillory_host_token: "Q" } }],
      auth: { status: 401 },
    });
    await registerVia();
    await tick(0);
    expect(s().status).toBe("confirm_failed");
    expect(host.callsOf("clear_api_token")).toHaveLength(1);
    expect(
      screen.getByText(
        "The device was enrolled, but we could not confirm it. The credentials are stored; retrying will not create a new registration.",
      ),
    ).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await tick(0);
    expect(s()).toMatchObject({ status: "error", error: "The device credential is missing. Register again to enrol this machine." });
  });

  it("credentials that cannot be stored end in confirm_failed with the store's text", async () => {
    host.fail("store_api_token", "Platform secure storage failure: Windows error code 5");
    service({ status: [{ status: 200, body: { status: "delivered", host_token: "H" } }] });
    await registerVia();
    expect(s()).toMatchObject({
      status: "confirm_failed",
      error: "Failed to store token: Platform secure storage failure: Windows error code 5",
    });
  });
});
