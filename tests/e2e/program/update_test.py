#!/usr/bin/env python3
"""Updates in the real program: the About view's own flow ("Update Available"
-> Download with progress -> "Ready to Install" -> Install) against the update
stand-in (HTTPS with a throw-away CA, trusted like the world's other peers),
the installer landing in the private temporary folder, the executor asked for
exactly the Windows Installer run; installers not signed by the program's
publisher refused before the executor hears of them."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import harness

PEERS = os.path.join(harness.ROOT, "tests", "peers")
sys.path.insert(0, os.path.join(harness.ROOT, "tests", "update"))
import make_msi  # noqa: E402

VERSION = "9.9.0"
# An apostrophe in the name: doubled inside the single-quoted installer argument.
SIGNED = "quillory-9.9.0-o'neil.msi"
UPDATE_EVENTS = ("update-download-progress", "update-download-complete", "update-installing",
                 "update-complete", "update-install-failed", "error")
INSTALL_EVENTS = ("update-installing", "update-complete", "update-install-failed", "error")
# Larger than one 16 KiB chunk of the stand-in, so the download reports several steps.
PAYLOAD = "quillory 9.9.0 " * 4000


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def private_temp_dir():
    """Where the program keeps downloads (the Windows temporary folder's stand-in)."""
    run = os.environ.get("XDG_RUNTIME_DIR")
    if run:
        return os.path.join(run, "quillory-tmp")
    st = os.lstat("/run")
    if os.geteuid() == 0 and stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022:
        return "/run/quillory-tmp"
    return os.path.join(os.path.realpath("/tmp"), f"quillory-tmp-{os.getuid()}")


# The text of the About view's one update card ('' when none is shown).
CARD = "(q.testId('update-card') ? q.testId('update-card').innerText : '')"


class UpdateTest(harness.ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.dir, "pki")
        self.served = os.path.join(self.dir, "served")
        os.makedirs(self.pki)
        os.makedirs(self.served)
        for name in ("publisher", "other"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=Quillory Test {name}",
                    "-keyout", self.key(name), "-out", self.cert(name))
        self.sign_program()
        self.make_installer(SIGNED, "publisher")
        self.make_installer("quillory-unsigned.msi", None)
        self.make_installer("quillory-other.msi", "other")
        self.update_port, self.update_ca = self.start_update_server()

    def key(self, name):
        return os.path.join(self.pki, name + ".key")

    def cert(self, name):
        return os.path.join(self.pki, name + ".pem")

    def sign_program(self):
        """The program under test as a signed file of its own (a link to the
        built one where the file system allows): its detached signature by
        the publisher makes that certificate the program's publisher."""
        built = os.environ.get("QUILLORY_PROGRAM", "quillory-streamer")
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        program = os.path.join(bindir, os.path.basename(built))
        try:
            os.link(built, program)
        except OSError:
            shutil.copy2(built, program)
        openssl("cms", "-sign", "-binary", "-in", program, "-signer", self.cert("publisher"),
                "-inkey", self.key("publisher"), "-outform", "DER", "-out", program + ".p7s")
        os.environ["QUILLORY_PROGRAM"] = program
        self.addCleanup(os.environ.__setitem__, "QUILLORY_PROGRAM", built)

    def make_installer(self, name, signer):
        plain = os.path.join(self.pki, "plain.msi")
        with open(plain, "wb") as f:
            f.write(make_msi.build(PAYLOAD.encode()))
        out = os.path.join(self.served, name)
        if signer is None:
            shutil.copy(plain, out)
        else:
            subprocess.run(["osslsigncode", "sign", "-certs", self.cert(signer), "-key", self.key(signer),
                            "-in", plain, "-out", out], check=True, stdout=subprocess.DEVNULL)

    def start_update_server(self):
        work = os.path.join(self.dir, "update-server")
        os.makedirs(work)
        peer = subprocess.Popen([sys.executable, os.path.join(PEERS, "update_server", "main.py"),
                                 "--workdir", work, "--files", self.served], start_new_session=True)

        def stop():
            try:
                os.killpg(peer.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            peer.wait()
        self.addCleanup(stop)
        ready = os.path.join(work, "ready.json")
        self.wait_until(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0 or peer.poll() is not None,
                        what="the update stand-in")
        self.assertIsNone(peer.poll(), "the update stand-in ended early")
        info = json.load(open(ready))
        return info["port"], info["ca_file"]

    def url(self, name):
        return f"https://127.0.0.1:{self.update_port}/files/{name}"

    def trusted_cas(self):
        """The world's CA and the update stand-in's in one file: the program
        trusts extra CAs only through QUILLORY_EXTRA_CA_FILE."""
        bundle = os.path.join(self.dir, "trusted-cas.pem")
        with open(bundle, "w") as out:
            for ca in (self.world.env["QUILLORY_EXTRA_CA_FILE"], self.update_ca):
                out.write(open(ca).read())
        return bundle

    def installer_requests(self):
        """The executor's recorded StartService requests for PowerShell (the
        service's start also has it run the session program's verification)."""
        path = os.path.join(self.world.root, "executor-state", "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            requests = [json.loads(line) for line in f if line.strip()]
        return [r for r in requests if r["program"] == "powershell.exe"]

    def forget_download(self, path):
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))

    def test_update_from_about_view_then_refusals(self):
        self.start_world()
        # What the executor reports on every run it is asked for: Running,
        # then exit code 0 (for the installer: PowerShell launched msiexec;
        # for the service's start-up check of the session program: it passed).
        script = os.path.join(self.dir, "executor-script.json")
        with open(script, "w") as f:
            json.dump([{"state": 0}, {"state": 1, "exit_code": 0}], f)
        self.world.enrolment.command({"cmd": "update", "version": VERSION, "url": self.url(SIGNED)})
        self.start_enrolled(env={"QUILLORY_EXTRA_CA_FILE": self.trusted_cas(), "FAKE_EXECUTOR_SCRIPT_FILE": script})
        ui = self.ui
        self.wait_connected()
        expected = os.path.join(private_temp_dir(), SIGNED)
        self.forget_download(expected)

        # The About view offers the update (a check of its own, or the automatic one).
        harness.open_view(ui, "About")
        first = ui.wait_for("main", f"const t = {CARD};"
                                    "return (t.includes('Check Now') || t.includes('Update Available')) && t",
                            what="an update card")
        if "Check Now" in first:
            ui.eval("main", "return q.click(q.button('Check Now'))")
        ui.wait_for("main", f"return {CARD}.includes('New version {VERSION} is available')", what="Update Available")
        self.assertIn("Update available", ui.eval("main", "return q.all('nav button').map((b) => b.textContent).join()"))
        self.screenshots("01-update-available")

        # Download: progress reaches the page chunk by chunk, then the path.
        harness.record_events(ui, "main", UPDATE_EVENTS)
        ui.eval("main", "return q.click(q.button('Download'))")
        ui.wait_for("main", f"return {CARD}.includes('Ready to Install')", what="Ready to Install")
        self.assertIn(f"Version {VERSION} has been downloaded", ui.eval("main", f"return {CARD}"))
        progress = [p for n, p in harness.recorded_events(ui, "main", ["update-download-progress"])]
        self.assertGreaterEqual(len(progress), 2, progress)
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(progress[-1], 100)
        self.assertEqual(harness.recorded_events(ui, "main", ["update-download-complete"]),
                         [("update-download-complete", expected)])
        self.assertEqual(ui.eval("main", "return localStorage.getItem('vexaloft-update-msi-path')"), expected)
        with open(expected, "rb") as got, open(os.path.join(self.served, SIGNED), "rb") as want:
            self.assertEqual(got.read(), want.read())
        self.assertEqual(os.stat(expected).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(expected)).st_mode & 0o777, 0o700)
        self.screenshots("02-ready-to-install")

        # Install: the executor is asked for exactly this run; the follow-up
        # reports Running, then the launch's success.
        self.assertEqual(self.installer_requests(), [])
        ui.eval("main", "return q.click(q.button('Install'))")
        ui.wait_for("main", f"return {CARD}.includes('Installing Update')", what="Installing Update")
        self.assertIn("The application will close shortly to complete the installation...",
                      ui.eval("main", f"return {CARD}"))
        self.wait_until(lambda: harness.recorded_events(ui, "main", ["update-complete"]), what="update-complete")
        self.assertEqual([n for n, _ in harness.recorded_events(ui, "main", INSTALL_EVENTS)],
                         ["update-installing", "update-installing", "update-complete"])
        # What runs is the private copy that was checked, in a folder of its
        # own beside the download, under the same name.
        requests = self.installer_requests()
        self.assertEqual(len(requests), 1)
        argument = requests[0]["args"][3]
        quoted_dir = re.escape(private_temp_dir().replace("'", "''"))
        quoted_name = re.escape(SIGNED.replace("'", "''"))
        match = re.fullmatch(f"'/i \"({quoted_dir}/pinned-[A-Za-z0-9]{{6}})/{quoted_name}\" /passive /norestart "
                             "LAUNCHAPP=1'", argument)
        self.assertIsNotNone(match, argument)
        requests[0]["args"][3] = ""
        self.assertEqual(requests, [{
            "program": "powershell.exe",
            "args": ["Start-Process", "msiexec.exe", "-ArgumentList", ""],
            "mode": 0, "param": 0, "flag": True}])
        with open(expected, "rb") as downloaded, open(os.path.join(match.group(1), SIGNED), "rb") as ran:
            self.assertEqual(ran.read(), downloaded.read())
        shutil.rmtree(match.group(1), ignore_errors=True)
        self.screenshots("03-installing")

        # Installers from anyone but the publisher: refused with the reason,
        # no executor call and no event.
        for name in ("quillory-unsigned.msi", "quillory-other.msi"):
            with self.subTest(installer=name):
                harness.record_events(ui, "main", UPDATE_EVENTS)
                path = ui.eval("main", f"return await q.invoke('download_update', {{url: {self.url(name)!r}}})")
                self.forget_download(path)
                self.assertEqual(path, os.path.join(private_temp_dir(), name))
                reply = ui.eval("main", "try { await q.invoke('install_update', {msiPath: "
                                        f"{json.dumps(path)}}}); return 'accepted'; }} catch (e) {{ return String(e); }}")
                self.assertEqual(reply, f"Update installer refused: {path} is not signed by this program's publisher")
                time.sleep(0.5)
                self.assertEqual(harness.recorded_events(ui, "main", INSTALL_EVENTS), [])
                self.assertEqual(len(self.installer_requests()), 1)


if __name__ == "__main__":
    harness.main()
