#!/usr/bin/env python3
"""The test build's script channel in the real program (no stand-ins needed)."""
import json
import os
import socket
import stat

import harness


class ScriptChannelTest(harness.ProgramTestCase):
    def test_eval_snapshot_windows_and_bad_requests(self):
        self.start_program()
        ui = self.ui
        sock = os.path.join(self.dir, "script.sock")
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)

        # A page that navigates drops a running script: wait for the notifications page first.
        ui.wait_for("notifications", "return location.href === 'quillory://localhost/notifications' && "
                                     "document.readyState === 'complete'", what="the notifications page")

        # Values keep their JSON shape; promises are awaited; undefined is null.
        self.assertEqual(ui.eval("notifications", "return {a: [1, 'x', null], b: true}"),
                         {"a": [1, "x", None], "b": True})
        self.assertEqual(ui.eval("notifications", "await new Promise((r) => setTimeout(r, 50)); return 7"), 7)
        self.assertIsNone(ui.eval("notifications", "const x = 1"))
        with self.assertRaisesRegex(harness.ChannelError, "boom"):
            ui.eval("notifications", "throw new Error('boom')")
        with self.assertRaisesRegex(harness.ChannelError, "window nope not found"):
            ui.eval("nope", "return 1")

        # The pages come from the test's front-end folder, through the bridge.
        ui.wait_for("main", "return document.readyState === 'complete' && !!window.__QUILLORY_HOST__")
        self.assertEqual(ui.eval("main", "return await q.invoke('plugin:app|name')"), "Quillory Streamer")

        windows = ui.windows()
        # The splash window may be gone already (it closes once the main window shows).
        self.assertLessEqual({"main", "notifications"}, set(windows))
        for w in windows.values():
            self.assertEqual(set(w), {"label", "visible", "x", "y", "width", "height"})

        # The main window is shown once the start-up sequence has ended.
        ui.wait_for("main", "return !!q.testId('enrolment-page')", timeout=60, what="the enrolment page")
        self.wait_until(lambda: ui.windows()["main"]["visible"], what="the main window shown")
        png = os.path.join(self.dir, "main.png")
        size = ui.snapshot("main", png)
        self.assertGreater(size["width"], 100)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with self.assertRaisesRegex(harness.ChannelError, "path must be a text"):
            ui.request("snapshot", window="main")

        # Malformed lines get an error each; the connection stays usable.
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.connect(sock)
        raw.settimeout(30)
        lines = raw.makefile("r", encoding="utf-8")
        for bad, error in ((b"not json\n", "not a JSON object"), (b"[1]\n", "not a JSON object"),
                           (b'{"id": 5, "op": "fly"}\n', 'unknown op "fly"'),
                           (b'{"id": 6, "op": "eval", "window": 3}\n', "window must be a text"),
                           (b'{"id": 7, "op": "eval", "window": "main"}\n', "script must be a text")):
            raw.sendall(bad)
            self.assertIn(error, json.loads(lines.readline())["error"])
        raw.sendall(b'{"id": 8, "op": "windows"}\n')
        self.assertEqual(json.loads(lines.readline())["id"], 8)
        lines.close()
        raw.close()
        # A client that goes away mid-request leaves the program serving.
        gone = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        gone.connect(sock)
        gone.sendall(b'{"id": 1, "op": "eval", "window": "main", "script": "await new Promise(r => setTimeout(r, 300))"}\n')
        gone.close()
        self.assertEqual(ui.eval("main", "return 1 + 1"), 2)
        self.assertFalse(self.program.exited())

    def test_no_channel_in_a_folder_open_to_others(self):
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o755)
        sock = os.path.join(shared, "script.sock")
        self.program = harness.Program(self.program_env({"QUILLORY_TEST_SCRIPT_SOCKET": sock}), (),
                                       os.path.join(self.dir, "program.log"))
        self.wait_until(lambda: "is not a private folder of this user" in self.program.log(),
                        what="the refusal in the log")
        self.assertFalse(os.path.exists(sock))
        self.assertFalse(self.program.exited())


if __name__ == "__main__":
    harness.main()
