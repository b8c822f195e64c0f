// A store's event subscriptions: one set stands at a time, so a repeated or
// overlapping set-up never leaves a second listener behind.
export interface ListenerHolder {
  eventUnlisteners: Array<() => void>;
}

type Get<S> = () => S;
type Set<S> = (partial: Partial<S>) => void;

export function endListeners<S extends ListenerHolder>(get: Get<S>, set: Set<S>): void {
  const ends = get().eventUnlisteners;
  const none: Partial<ListenerHolder> = { eventUnlisteners: [] };
  set(none as Partial<S>);
  for (const end of ends) end();
}

// Ends whatever another set-up stored meanwhile, then keeps `ends`.
export function keepListeners<S extends ListenerHolder>(get: Get<S>, set: Set<S>, ends: Array<() => void>): void {
  endListeners(get, set);
  const kept: Partial<ListenerHolder> = { eventUnlisteners: ends };
  set(kept as Partial<S>);
}
