#!/usr/bin/env python3
"""Admission decisions in the real program, on an enrolled device with a
running session: Reject clicked in the notifications window, a card nobody
answers (let in when its 5 s are up), and a client disconnected from the
dashboard (two clicks within the 3 s confirmation window)."""
import time

import harness

SESSION = "sess-e2e-2"
APPROVAL_WINDOW_S = 5
CONFIRM_WINDOW_S = 3


def card(name):
    return f"q.testIds('pending-card').find((c) => c.textContent.includes({name!r}))"


def client_row(name):
    return f"q.testIds('client-row').find((r) => r.textContent.includes({name!r}))"


class AdmissionTest(harness.ProgramTestCase):
    def test_reject_time_out_and_disconnect(self):
        self.start_world()
        self.start_enrolled()
        ui = self.ui
        self.wait_connected()
        self.start_session(SESSION)

        # Reject: the session program is turned away with "Connection denied".
        # The click must land within the card's 5 s; on a machine too busy
        # for that the card lets the client in, and a new client tries again.
        for attempt in range(3):
            client = f"c-reject-{attempt}"
            self.session.tell({"op": "client", "id": client, "first_name": "Grace", "last_name": "Hopper"})
            ui.wait_for("notifications", f"return !!{card('Grace')}", what="Grace's card")
            ui.eval("notifications", f"return q.click(q.button('Reject', {card('Grace')}))")
            answer = self.session.event("approval", lambda e: e.get("client") == client, timeout=30)
            ui.wait_for("notifications", f"return !{card('Grace')}", what="Grace's card gone")
            if answer["approved"] and answer["received_ns"] - answer["sent_ns"] >= (APPROVAL_WINDOW_S - 0.5) * 1e9:
                self.session.tell({"op": "client_close", "id": client})
                self.session.event("client_end", lambda e: e.get("client") == client)
                continue
            self.assertEqual((answer["approved"], answer["message"]), (False, "Connection denied"))
            self.session.event("client_end", lambda e: e.get("client") == client)
            break
        else:
            self.fail("no Reject click landed within the approval window")

        # Nobody answers: the card counts down and the client is let in at its end.
        self.session.tell({"op": "client", "id": "c-wait", "first_name": "Alan", "last_name": "Turing"})
        seconds = ui.wait_for("notifications", f"const c = {card('Alan')};"
                                               "return c && c.querySelector('[data-testid=pending-seconds]').textContent",
                              what="Alan's countdown")
        self.assertIn(seconds, [f"{n}s" for n in range(1, APPROVAL_WINDOW_S + 1)])
        ui.wait_in_view("notifications", card("Alan"))
        self.screenshots("02-card-counting-down")
        let_in = self.session.event("approval", lambda e: e.get("client") == "c-wait", timeout=30)
        self.assertEqual((let_in["approved"], let_in["message"]), (True, "Connection approved"))
        waited = (let_in["received_ns"] - let_in["sent_ns"]) / 1e9
        self.assertGreaterEqual(waited, APPROVAL_WINDOW_S - 0.5)
        ui.wait_for("notifications", f"return !{card('Alan')}", what="Alan's card gone")

        # Disconnect from the dashboard: a first click asks for confirmation,
        # which lapses after 3 s; two clicks within it end the client.
        ui.wait_for("main", f"return !!{client_row('Alan')}", what="Alan on the dashboard")
        clicked_at = time.monotonic()  # the window runs from the click, which lands after this
        asked = ui.eval("main", f"q.click(q.button('Disconnect client', {client_row('Alan')}));"
                                "await new Promise((r) => setTimeout(r, 50));"
                                f"return !!q.button('Confirm disconnect', {client_row('Alan')})")
        self.assertTrue(asked, "the first click asks for confirmation")
        self.screenshots("03-confirm-disconnect")
        ui.wait_for("main", f"return !!q.button('Disconnect client', {client_row('Alan')})", timeout=30,
                    what="the confirmation lapsed")
        self.assertGreaterEqual(time.monotonic() - clicked_at, CONFIRM_WINDOW_S - 0.5)
        with self.assertRaises(AssertionError):
            self.session.event("disconnect_reason", lambda e: e.get("client") == "c-wait", timeout=0.5)
        ui.eval("main", f"q.click(q.button('Disconnect client', {client_row('Alan')}));"
                        "await new Promise((r) => setTimeout(r, 100));"
                        f"return q.click(q.button('Confirm disconnect', {client_row('Alan')}))")
        reason = self.session.event("disconnect_reason", lambda e: e.get("client") == "c-wait")
        self.assertEqual(reason["reason"], "Disconnected by host")
        ui.wait_for("main", f"return !{client_row('Alan')}", what="Alan gone from the dashboard")
        self.screenshots("04-after-disconnect")


if __name__ == "__main__":
    harness.main()
