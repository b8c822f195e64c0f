#!/usr/bin/env python3
"""Start-up time of the whole program against a one-view GTK + WebKitGTK floor.

Run through bench/startup/run, which builds and provides the private display,
session bus and keyring. Per run, program and floor in turn:

  program  the desktop program against the stand-ins, enrolled (as
           bench/idle/run prepares it): from the process's start to its first
           window mapped, and to "app-ready" (the main window, by its title,
           mapped: the hand-over shows it, closes the splash screen and emits
           "app-ready" in one step on the main thread);
  floor    idle_floor_webviews 1: GTK + WebKitGTK, one view loading a static
           page: from its start to its window mapped, and to the page loaded.

Times come from startup_watch (X structure events, CLOCK_MONOTONIC). Of the
program's way to "app-ready", two parts are not the program's own:
  pauses   the front end's fixed pauses in its start-up sequence (0.7 s);
  verify   the stand-ins' verify step: from the stand-in verify program's
           process appearing to the host's "state updated: Exited" record of
           it;
  waiting  the stand-in executor's service not yet listening: its start
           command returns before its socket exists, so the program's first
           verify attempt finds no executor and it pauses before the next
           (the retry pause is the program's; the cause is the stand-in, where
           a real service manager reports the service started once it serves).
           From the first failed attempt to the verify program's start; 0 when
           the first attempt connected.
  commands the stand-in executor's command lines the program runs before
           (status, then install or start: a Python start each), from /proc
           polled every few ms.
The program's own share is what remains. Goals: first window within 1.5x of
the floor's; the program's own share of "app-ready" reported against the
floor's page load.
"""
import argparse
import glob
import importlib.util
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("idle", os.path.join(HERE, "..", "idle", "idle.py"))
idle = importlib.util.module_from_spec(spec)
spec.loader.exec_module(idle)

FIXED_PAUSES_MS = 300 + 200 + 200  # the front end's start-up sequence
VERIFY_DONE = "state updated: Exited"
NO_EXECUTOR = "failed to connect to executor"
MAIN_TITLE = "Quillory Streamer"  # the main window's title (the splash screen's is "Loading...")


class StandInWatch(threading.Thread):
    """Notes the first moment (unix ms) the stand-in verify program runs, and
    how long before it the stand-in executor's command lines (status, install,
    start: a Python start each) were running."""

    SERVICE_COMMANDS = ("status", "install", "start")

    def __init__(self):
        super().__init__(daemon=True)
        self.first_ms = None
        self.commands_ms = 0.0
        self.stop = False

    def scan(self):
        verify = command = False
        for d in glob.glob("/proc/[0-9]*"):
            cmd = (idle.read(d + "/cmdline") or "").split("\0")
            if not any(c.endswith(("TarnWick.exe", "executor.exe", "main.py")) for c in cmd[:2]):
                continue
            verify = verify or "verify" in cmd[1:]
            command = command or (any(c.endswith(("executor.exe", "fake_executor/main.py")) for c in cmd[:2])
                                  and any(c in self.SERVICE_COMMANDS for c in cmd[1:3]))
        return verify, command

    def run(self):
        last = time.monotonic()
        while not self.stop and self.first_ms is None:
            verify, command = self.scan()
            now = time.monotonic()
            if command:
                self.commands_ms += (now - last) * 1000
            last = now
            if verify:
                self.first_ms = time.time() * 1000
            time.sleep(0.003)


def watch(world, argv, env, log):
    """Starts argv under startup_watch; yields (kind, ms since start, rest) as lines come."""
    proc = world.spawn([os.path.join(idle.BUILD, "bench", "startup_watch")] + argv, log=log + ".watch",
                       env=env, stdout=subprocess.PIPE)
    t0 = None
    program = None
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            kind, _, rest = line.partition(" ")
            if kind == "start":
                pid, mono, wall = rest.split()
                program = int(pid)
                t0 = float(mono)
                yield "start", 0.0, wall
            elif kind in ("map", "exit"):
                ms, _, text = rest.partition(" ")
                yield kind, float(ms), text
            elif t0 is not None:  # the program's own output (the floor's READY)
                yield "line", time.monotonic() * 1000 - t0, line
    finally:
        # The program first (startup_watch ends with it), then its process group.
        world.stop(proc, term=program)


def run_program(world):
    log = os.path.join(world.dir, "program.log")
    env = dict(os.environ, **world.env, QUILLORY_LOG="info", QUILLORY_LOG_STYLE="never", STARTUP_WATCH_LOG=log)
    stand_ins = StandInWatch()
    stand_ins.start()
    maps, out = [], {}
    events = watch(world, [os.path.join(idle.BUILD, "quillory-streamer")], env, "program")
    for kind, ms, text in events:
        if kind == "start":
            out["start_unix_ms"] = float(text)
        elif kind == "map":
            maps.append((ms, text))
            if text == MAIN_TITLE:
                break
        elif kind == "exit":
            idle.fail("the program ended during start-up", log)
    stand_ins.stop = True
    events.close()
    out["first_ms"], out["ready_ms"] = maps[0][0], maps[-1][0]
    out["maps"] = maps
    done = [int(l.split()[0]) for l in (idle.read(log) or "").splitlines() if VERIFY_DONE in l]
    if stand_ins.first_ms is None or not done:
        idle.fail("the verify step was not seen", log)
    out["verify_ms"] = done[0] - stand_ins.first_ms
    missed = [int(l.split()[0]) for l in (idle.read(log) or "").splitlines() if NO_EXECUTOR in l]
    out["waiting_ms"] = max(0, stand_ins.first_ms - missed[0]) if missed else 0
    out["commands_ms"] = stand_ins.commands_ms
    out["own_ms"] = (out["ready_ms"] - FIXED_PAUSES_MS - out["verify_ms"] - out["waiting_ms"]
                     - out["commands_ms"])
    return out


def run_floor(world):
    out = {}
    events = watch(world, [os.path.join(idle.BUILD, "bench", "idle_floor_webviews"), "1"], None, "floor")
    for kind, ms, text in events:
        if kind == "map" and "first_ms" not in out:
            out["first_ms"] = ms
        elif kind == "line" and text == "READY":
            out["loaded_ms"] = ms
        elif kind == "exit":
            idle.fail("the floor ended during start-up")
        if "first_ms" in out and "loaded_ms" in out:
            break
    events.close()
    return out


def spread(values):
    return f"{min(values):8.2f} {statistics.median(values):8.2f} {max(values):8.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    rows = []
    for n in range(args.runs):
        world = idle.World()
        try:
            program = run_program(world)
            floor = run_floor(world)
        finally:
            world.close()
        rows.append((program, floor))
        print(f"== run {n + 1} of {args.runs} (load {os.getloadavg()[0]:.1f}): "
              f"program first window {program['first_ms']:.0f} ms, app-ready {program['ready_ms']:.0f} ms "
              f"(pauses {FIXED_PAUSES_MS}, verify step {program['verify_ms']:.0f}, "
              f"waiting for the stand-in executor {program['waiting_ms']:.0f}, "
              f"its command lines {program['commands_ms']:.0f}, own {program['own_ms']:.0f}); "
              f"floor window {floor['first_ms']:.0f} ms, page loaded {floor['loaded_ms']:.0f} ms", flush=True)
    first = [p["first_ms"] / f["first_ms"] for p, f in rows]
    own = [p["own_ms"] / f["loaded_ms"] for p, f in rows]
    total = [p["ready_ms"] / f["loaded_ms"] for p, f in rows]
    print(f"{'ratio over the runs':44} {'min':>8} {'median':>8} {'max':>8}")
    print(f"{'first window: program / floor':44} {spread(first)}")
    print(f"{'app-ready / floor page loaded':44} {spread(total)}")
    print(f"{'own share of app-ready / floor page loaded':44} {spread(own)}")
    print("goal: first window within 1.5x of the floor in every run")


if __name__ == "__main__":
    main()
