import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../App";
import { stubFetch } from "../test/fetchStub";
import { freshWorld, splashReports } from "../test/world";
import { useAuthStore } from "../stores/auth";

/** Renders the routes at `path` and waits for that window's view, which is loaded on demand. */
async function renderAt(path: string) {
  const view = render(
    <MemoryRouter initialEntries={[path]}>
      <AppRoutes />
    </MemoryRouter>,
  );
  await act(async () => {
    await vi.dynamicImportSettled();
  });
  return view;
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  // The page's start-up run goes on after it is torn down (and still reports):
  // let it end here, in fake time, so that it never reports into the next test.
  cleanup();
  await vi.advanceTimersByTimeAsync(1000);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("main window", () => {
  it("unreachable backend: Initialization Failed, countdown from 10, automatic retry recovers", async () => {
    const host = freshWorld("tok");
    const { fn } = stubFetch(new TypeError("Failed to fetch"), { status: 200, body: { user: {}, device: {} } });
    await renderAt("/");
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(screen.getByText("Initialization Failed")).toBeInTheDocument();
    expect(screen.getByText("An error occurred during initialization")).toBeInTheDocument();
    expect(screen.queryByText("Failed to fetch")).not.toBeInTheDocument();
    expect(screen.getByTestId("retry-countdown")).toHaveTextContent("Retrying in 10 seconds...");
    expect(screen.getByRole("button", { name: "Retry Now" })).toBeEnabled();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByTestId("retry-countdown")).toHaveTextContent("Retrying in 9 seconds...");
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(screen.getByTestId("retry-countdown")).toHaveTextContent("Retrying in 1 seconds...");
    expect(fn).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(screen.queryByTestId("retry-countdown")).not.toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fn).toHaveBeenCalledTimes(2);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByTestId("dashboard")).toBeInTheDocument();
    expect(host.callsOf("mark_frontend_loaded")).toHaveLength(2);
    expect(host.callsOf("start_service")).toHaveLength(1);
  });

  it("Retry Now retries at once and shows Retrying... while it runs", async () => {
    freshWorld("tok");
    const { fn } = stubFetch(new TypeError("Failed to fetch"), "hang");
    await renderAt("/");
    await act(() => vi.advanceTimersByTimeAsync(600));
    fireEvent.click(screen.getByRole("button", { name: "Retry Now" }));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(fn).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: "Retrying..." })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Logout" })).toBeDisabled();
    expect(screen.queryByTestId("retry-countdown")).not.toBeInTheDocument();
  });

  it("loading screen follows splash-progress; Logout leads to the enrolment page", async () => {
    const host = freshWorld("tok").on("clear_api_token", null).on("clear_quillory_host_token", null);
    stubFetch("hang");
    await renderAt("/");
    await act(() => vi.advanceTimersByTimeAsync(100));
    act(() => host.emit("splash-progress", ["Checking authentication...", 55]));
    expect(screen.getByTestId("loading-phase")).toHaveTextContent("Checking authentication...");
    expect(screen.getByTestId("loading-progress")).toHaveTextContent("55%");
    expect(screen.getByRole("button", { name: "Retry Now" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Logout" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByTestId("enrolment-page")).toBeInTheDocument();
  });

  it("main layout: no reload on Ctrl/Meta+R, no context menu, window buttons hide and minimize", async () => {
    const host = freshWorld("").on("plugin:window|hide", null).on("plugin:window|minimize", null);
    await renderAt("/");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(useAuthStore.getState().uninitialized).toBe(false);
    const press = (init: KeyboardEventInit) => fireEvent.keyDown(window, init);
    expect(press({ key: "r", ctrlKey: true })).toBe(false);
    expect(press({ key: "R", metaKey: true })).toBe(false);
    expect(press({ key: "r" })).toBe(true);
    expect(press({ key: "t", ctrlKey: true })).toBe(true);
    expect(fireEvent.contextMenu(document.body)).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(host.commands()).toEqual(expect.arrayContaining(["plugin:window|hide", "plugin:window|minimize"]));
  });

  it.each(["/splashscreen", "/notifications"])("%s never runs the start-up sequence", async (path) => {
    const host = freshWorld();
    await renderAt(path);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(splashReports(host)).toEqual([]);
    expect(host.callsOf("mark_frontend_loaded")).toHaveLength(0);
    expect(document.documentElement).toHaveClass("dark");
  });
});
