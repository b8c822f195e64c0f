/** The 1 px frame of a frameless window, above the content and transparent to the pointer. */
export function WindowFrame() {
  return <div aria-hidden className="pointer-events-none fixed inset-0 z-[60] border border-border" />;
}
