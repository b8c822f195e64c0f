#!/usr/bin/env python3
"""First start to the first admitted client, in the real program's web views:
no token -> splash -> enrolment -> approval -> tokens in the Secret Service ->
dashboard -> service started -> backend join -> start_session -> session
program identified -> a client asks to join -> its card in the notifications
window -> Accept clicked -> the session program hears "Connection approved"."""
import json

import harness

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080  # tests/desktop/with-display
NOTIFICATIONS_BOTTOM_MARGIN = 48
SESSION = "sess-e2e-1"
APPROVAL_WINDOW_S = 5


def ada_card(last_name):
    return f"q.testIds('pending-card').find((c) => c.textContent.includes('Ada {last_name}'))"


class FirstStartTest(harness.ProgramTestCase):
    def test_enrol_then_admit_a_client(self):
        world = self.start_world()
        self.start_program()
        ui = self.ui

        # 1. First start: the splash window shows while the main window waits hidden.
        first = self.wait_until(lambda: (w := ui.windows())["splashscreen"]["visible"] and w,
                                what="the splash window shown")
        self.assertFalse(first["main"]["visible"], first)
        ui.wait_for("splashscreen", "return !!q.testId('splash-phase')", what="the splash page")
        self.screenshots("01-splash")

        # 2. No token: the enrolment page, its device name the host name.
        ui.wait_for("main", "return !!q.testId('enrolment-page') && !!q.byLabel('Workspace slug')",
                    timeout=60, what="the enrolment page")
        self.wait_until(lambda: ui.windows()["main"]["visible"], what="the main window shown")
        self.wait_until(lambda: "splashscreen" not in ui.windows(), what="the splash window closed")
        hostname = ui.eval("main", "return await q.invoke('get_hostname')")
        self.assertTrue(hostname)
        ui.wait_for("main", f"return q.byLabel('Device name').value === {json.dumps(hostname)}",
                    what="the device name prefilled")
        self.assertFalse(ui.eval("main", "return await q.invoke('get_api_token')"))  # no token yet
        self.screenshots("02-enrolment-form")

        # 3. Register: the code cells show the stand-in's code.
        ui.eval("main", "q.fill(q.byLabel('Workspace slug'), 'e2e-studio'); "
                        "return q.click(q.button('Register this device'))")
        ui.wait_for("main", "return q.text().includes('Approval window closes in')", what="the waiting view")
        reg = world.enrolment.state()["registrations"][-1]
        self.assertEqual((reg["workspace_slug"], reg["name"], reg["state"]), ("e2e-studio", hostname, "pending"))
        cells = ui.wait_for("main", "const v = q.all('[aria-label^=\"Device code character\"]')"
                                    ".map((e) => e.value).join(''); return v.includes('-') ? '' : v",
                            what="the code cells")
        self.assertEqual(cells, reg["code"].upper())
        self.screenshots("03-enrolment-code")

        # 4. The stand-in approves: both tokens land in the Secret Service, the dashboard shows.
        world.enrolment.command({"cmd": "approve", "id": reg["id"]})
        ui.wait_for("main", "return !!q.testId('dashboard')", timeout=60, what="the dashboard")
        done = world.enrolment.state()["registrations"][-1]
        self.assertEqual(ui.eval("main", "return await q.invoke('get_api_token')"), done["host_token"])
        self.assertEqual(ui.eval("main", "return await q.invoke('get_quillory_host_token')"),
                         done["quillory_host_token"])

        # 5. The service runs: the host joins the backend with the new token.
        opened = world.backend.wait_event(lambda e: e.get("event") == "ws_open", timeout=60)
        self.assertEqual(opened.get("authorization"), f"Bearer {done['host_token']}")
        self.wait_connected()
        self.screenshots("04-dashboard-connected")

        # 6. The backend starts a session; the session program identifies itself.
        init = self.start_session(SESSION)
        self.assertTrue(init.get("token"))
        ui.wait_for("main", "return q.testIds('session-card').length === 1", timeout=30, what="the session card")

        # 7. A client asks to join: its card in the notifications window, shown at its place.
        # 8. Accept, clicked in the real web view: the session program hears it.
        # The click must land within the card's 5 s, else the card lets the
        # client in by itself. On a machine too busy for that a new client
        # (another name: the old card may still be sliding out) asks again.
        shot, unsettled = False, None
        for attempt, last_name in enumerate(("Lovelace", "Byron", "King", "Noel")):
            client, card = f"c{attempt + 1}", ada_card(last_name)
            self.session.tell({"op": "client", "id": client, "first_name": "Ada", "last_name": last_name})
            ui.wait_for("notifications", f"return !!{card}", what="the approval card")
            if not shot:
                self.wait_until(lambda: ui.windows()["notifications"]["visible"],
                                what="the notifications window shown")
                place = ui.windows()["notifications"]
                self.assertEqual(place["x"] + place["width"], SCREEN_WIDTH, place)
                self.assertEqual(place["y"] + place["height"], SCREEN_HEIGHT - NOTIFICATIONS_BOTTOM_MARGIN, place)
                try:
                    ui.wait_in_view("notifications", card, timeout=APPROVAL_WINDOW_S + 2)
                    self.screenshots("05-approval-card")
                    shot = True
                except AssertionError as e:
                    unsettled = e  # a busy machine, or a card cut off: the next client tells
            # False when the card has already gone (the client let in by its time-out).
            clicked = ui.eval("notifications", f"const card = {card}; return !!card && q.click(q.button('Accept', card))")
            approval = self.session.event("approval", lambda e: e.get("client") == client)
            self.assertEqual((approval["approved"], approval["message"]), (True, "Connection approved"))
            waited = (approval["received_ns"] - approval["sent_ns"]) / 1e9
            if clicked and waited < APPROVAL_WINDOW_S - 0.5:
                break
            self.session.tell({"op": "client_close", "id": client})
            self.session.event("client_end", lambda e: e.get("client") == client)
        else:
            self.fail(f"no Accept click landed within the approval window; the card in view: {shot}\n{unsettled}")
        ui.wait_for("notifications", "return q.testIds('pending-card').length === 0", what="the card gone")
        ui.wait_for("main", "return q.testIds('client-row').length === 1", what="the client on the dashboard")
        self.screenshots("06-client-admitted")


if __name__ == "__main__":
    harness.main()
