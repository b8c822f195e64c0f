/** The notifications pop-up; its cards come with the notifications work. */
export function NotificationsWindow() {
  return <div data-testid="notifications-window" className="h-full" />;
}
