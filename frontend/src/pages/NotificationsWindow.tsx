import { useCallback, useEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { toast } from "sonner";
import { ToastStack } from "../components/ToastStack";
import { useHostStatus, useHostStatusSubscription, usePendingClients } from "../stores/hostStatus";
import { hideNotifications, resizeNotifications, showNotifications } from "../stores/window";
import { EventCard, PendingClientCard, APPROVAL_WINDOW_MS } from "./notifications/Cards";
import { EventCardTracker, notificationsHeight, type EventCard as EventCardRecord } from "./notifications/eventCards";

export const EVENT_CARD_MS = 5000;
export const HIDE_DELAY_MS = 300;
export const MEASURE_DELAYS_MS = [120, 450] as const;

/** Event cards from snapshot differences; each lives 5 s unless dismissed earlier. */
function useEventToasts() {
  const status = useHostStatus();
  const tracker = useRef(new EventCardTracker());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const [cards, setCards] = useState<EventCardRecord[]>([]);

  const dismiss = useCallback((id: string) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setCards((cs) => cs.filter((c) => c.id !== id));
  }, []);

  useEffect(() => {
    if (!status) return;
    const fresh = tracker.current.next(status);
    if (fresh.length === 0) return;
    for (const c of fresh) timers.current.set(c.id, setTimeout(() => dismiss(c.id), EVENT_CARD_MS));
    setCards((cs) => [...cs, ...fresh]);
  }, [status, dismiss]);

  useEffect(() => {
    const t = timers.current;
    return () => {
      for (const id of t.values()) clearTimeout(id);
      t.clear();
    };
  }, []);

  return { cards, dismiss };
}

interface StackItem {
  key: string;
  time: number;
  render: () => ReactElement;
}

/** Cards in the stack that it has not yet started taking away. */
function stackedCards() {
  return [...document.querySelectorAll<HTMLElement>("[data-sonner-toast]")].filter(
    (el) => el.getAttribute("data-removed") !== "true",
  );
}

/** Measures the visible cards and sizes the window to them. */
function measure() {
  const cards = stackedCards()
    .map((el) => el.getBoundingClientRect())
    .filter((r) => r.height > 0);
  if (cards.length === 0) return;
  const top = Math.min(...cards.map((r) => r.top));
  const bottom = Math.max(...cards.map((r) => r.bottom));
  resizeNotifications(notificationsHeight(top, bottom));
}

export function NotificationsWindow() {
  useHostStatusSubscription();
  const pending = usePendingClients();
  const { cards, dismiss } = useEventToasts();

  useEffect(() => {
    const els = [document.documentElement, document.body];
    els.forEach((e) => e.classList.add("is-notif-window"));
    return () => els.forEach((e) => e.classList.remove("is-notif-window"));
  }, []);

  // Newest first; equal times keep pending-then-event order (the sort is stable).
  const items = useMemo<StackItem[]>(() => {
    const list: StackItem[] = [
      ...pending.map((p) => ({
        key: `pending:${p.id}`,
        time: p.expiresAtMs - APPROVAL_WINDOW_MS,
        render: () => <PendingClientCard client={p} />,
      })),
      ...cards.map((c) => ({
        key: `event:${c.id}`,
        time: c.createdAtMs,
        render: () => <EventCard card={c} onDismiss={() => dismiss(c.id)} />,
      })),
    ];
    return list.sort((a, b) => b.time - a.time);
  }, [pending, cards, dismiss]);

  // Hand new items to the stack oldest first; take away those that have gone.
  const handed = useRef(new Set<string>());
  useEffect(() => {
    for (const item of [...items].reverse()) {
      if (handed.current.has(item.key)) continue;
      handed.current.add(item.key);
      toast.custom(item.render, { id: item.key, duration: Infinity });
    }
    const keys = new Set(items.map((i) => i.key));
    for (const key of [...handed.current]) {
      if (keys.has(key)) continue;
      toast.dismiss(key);
      handed.current.delete(key);
    }
  }, [items]);

  // Shown while there are cards; hidden 300 ms after the last one, unless another comes first.
  const count = items.length;
  const countRef = useRef(count);
  countRef.current = count;
  const shown = useRef(false);
  useEffect(() => {
    if (count > 0) {
      if (!shown.current) {
        shown.current = true;
        showNotifications();
      }
      return;
    }
    // The stack starts a card's exit on an animation frame, and a hidden
    // window gets none: hiding before that would leave the card behind, to
    // slide out only when the window is next shown.
    let observer: MutationObserver | undefined;
    const hide = () => {
      if (!shown.current || stackedCards().length > 0) return;
      observer?.disconnect();
      shown.current = false;
      hideNotifications();
    };
    const t = setTimeout(() => {
      hide();
      if (!shown.current) return;
      observer = new MutationObserver(hide);
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-removed"] });
    }, HIDE_DELAY_MS);
    return () => {
      clearTimeout(t);
      observer?.disconnect();
    };
  }, [count]);

  // Any burst of page changes ends in two measurements, 120 ms and 450 ms
  // after the last one. The stack moves its cards by transitions of their
  // style, which no observed attribute shows: on a busy machine they end
  // later than 450 ms, so the end of a card's own transition measures again
  // (or the window stays sized to the stack mid-slide, a card cut off).
  useEffect(() => {
    let live = true;
    let pendingTimers: Array<ReturnType<typeof setTimeout>> = [];
    const run = () => {
      if (live && countRef.current > 0) measure();
    };
    const schedule = () => {
      if (!live) return;
      pendingTimers.forEach(clearTimeout);
      pendingTimers = MEASURE_DELAYS_MS.map((ms) => setTimeout(run, ms));
    };
    const observer = new MutationObserver(schedule);
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["data-mounted", "data-removed", "data-expanded"],
    });
    // Only a card's own transitions: the approval bar's run every 100 ms and
    // would put the measurement off for as long as the card is shown.
    const onTransitionEnd = (e: Event) => {
      if (e.target instanceof Element && e.target.matches("[data-sonner-toast]")) schedule();
    };
    document.addEventListener("transitionend", onTransitionEnd, true);
    run();
    return () => {
      live = false;
      observer.disconnect();
      document.removeEventListener("transitionend", onTransitionEnd, true);
      pendingTimers.forEach(clearTimeout);
    };
  }, []);

  return (
    <div data-testid="notifications-window" className="h-full">
      <ToastStack
        position="bottom-right"
        offset={{ bottom: 12, right: 12 }}
        gap={8}
        expand
        visibleToasts={10}
        duration={Infinity}
        toastOptions={{ unstyled: true, className: "notif-slot" }}
        style={{ "--width": "320px" } as React.CSSProperties}
      />
    </div>
  );
}
