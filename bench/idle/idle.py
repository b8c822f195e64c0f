#!/usr/bin/env python3
"""Idle cost and footprint of the whole program against its floor.

Run through bench/idle/run, which builds and provides the private display,
session bus and keyring. Per run:

  program     the desktop program against the stand-ins, enrolled (tokens in
              the keyring, the enrolment stand-in knows them), after the
              backend saw its WebSocket and start-up settled: the service runs
              and is connected;
  floor link  idle_floor_link: one gRPC channel to the executor and one TLS
              WebSocket to the backend, nothing else;
  floor views idle_floor_webviews N: GTK + WebKitGTK, N web views with a
              static page, the main window shown (N = 3, the program's
              windows, and 2, what it keeps once its splash screen closed).

Each is measured over the same idle period on its whole process tree (the
stand-ins excluded): CPU (utime + stime) in ms per second, wake-ups per second
(voluntary + involuntary context switches of every thread), and RSS and PSS
(smaps_rollup) at the end. The goal: the program within 1 ms/s CPU and 1.3x
RSS of the floor's sum.
"""
import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from standins import EnrolmentControl  # noqa: E402
BUILD = os.environ.get("QUILLORY_IDLE_BUILD_DIR", os.path.join(ROOT, "build-idle"))
PEERS = os.environ.get("PEERS_DIR", os.path.join(ROOT, "tests", "peers"))
IDENTIFIER = "in.quillory.app"
EXECUTOR_PIPE = r"\\.\pipe\Tarnwick\in.quillory.app\Executor"
EXECUTOR_SERVICE = "Vexaloft.in.quillory.app.Executor"
TICK = os.sysconf("SC_CLK_TCK")
JOINED = "Join sequence completed successfully"
GOAL_CPU_MS = 1.0
GOAL_RSS_RATIO = 1.3


# ---- measuring a process tree ----

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat_fields(path):
    """The fields of a /proc stat file after the command name."""
    text = read(path)
    return text[text.rindex(")") + 2:].split() if text else None


def tree(root, exclude):
    """The root and its descendants, minus processes whose command line holds `exclude`."""
    children = {}
    for d in glob.glob("/proc/[0-9]*"):
        f = stat_fields(d + "/stat")
        if f:
            children.setdefault(int(f[1]), []).append(int(d[6:]))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        cmd = (read(f"/proc/{pid}/cmdline") or "").replace("\0", " ")
        if exclude and exclude in cmd:
            continue
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def threads(pid):
    """tid -> (name, CPU ns run, context switches) of every live thread."""
    out = {}
    for t in glob.glob(f"/proc/{pid}/task/[0-9]*"):
        sched, status = read(t + "/schedstat"), read(t + "/status")
        if not sched or not status:
            continue
        switches = sum(int(line.split()[1]) for line in status.splitlines()
                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        name = (read(t + "/comm") or "?").strip()
        out[int(t.rsplit("/", 1)[1])] = (name, int(sched.split()[0]), switches)
    return out


def snapshot(root, exclude):
    snap = {}
    for pid in tree(root, exclude):
        f = stat_fields(f"/proc/{pid}/stat")
        if not f:
            continue
        name = (read(f"/proc/{pid}/comm") or "?").strip()
        snap[pid] = {"name": name, "cpu": int(f[11]) + int(f[12]), "threads": threads(pid)}
    return snap


def memory(pids):
    rss = pss = 0
    for pid in pids:
        for line in (read(f"/proc/{pid}/smaps_rollup") or "").splitlines():
            key, _, rest = line.partition(":")
            if key == "Rss":
                rss += int(rest.split()[0])
            elif key == "Pss":
                pss += int(rest.split()[0])
    return rss, pss


def measure(root, seconds, exclude=None):
    """Figures of the tree under `root` over `seconds` of rest."""
    t0, before = time.monotonic(), snapshot(root, exclude)
    time.sleep(seconds)
    after, t1 = snapshot(root, exclude), time.monotonic()
    span = t1 - t0
    cpu = switches = run_ns = 0
    per_thread = []
    for pid, p in after.items():
        old = before.get(pid)
        cpu += p["cpu"] - (old["cpu"] if old else 0)
        for tid, (name, tcpu, tsw) in p["threads"].items():
            o = old["threads"].get(tid) if old else None
            d_cpu, d_sw = tcpu - (o[1] if o else 0), tsw - (o[2] if o else 0)
            switches += d_sw
            run_ns += d_cpu
            per_thread.append((d_sw, d_cpu, f"{p['name']}[{pid}]/{name}[{tid}]"))
    rss, pss = memory(after)
    per_thread.sort(reverse=True)
    return {"cpu_ms_s": cpu * 1000.0 / TICK / span, "run_ms_s": run_ns / 1e6 / span, "wakeups_s": switches / span,
            "rss_mib": rss / 1024.0, "pss_mib": pss / 1024.0,
            "processes": sorted(p["name"] for p in after.values()),
            "gone": len(set(before) - set(after)),
            "threads": [(sw / span, c / 1e6 / span, n) for sw, c, n in per_thread]}


# ---- the world ----

class World:
    """Stand-ins, keyring tokens and the processes under measurement; all end with it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quillory-idle-")
        self.procs = []
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        self.env = {}
        self.standins = self.spawn([sys.executable, os.path.join(ROOT, "scripts", "standins.py"), self.dir],
                                   log="standins.log")
        env_file = os.path.join(self.dir, "env")
        wait_for(lambda: os.path.exists(env_file), 60, "the stand-ins", self.standins,
                 os.path.join(self.dir, "standins.log"))
        self.env = dict(line.strip().split("=", 1) for line in open(env_file) if "=" in line)
        config = open(os.path.join(self.env["QUILLORY_RESOURCE_DIR"], "config.yaml")).read()
        self.ws_url = next(l.split(": ", 1)[1] for l in config.splitlines() if l.startswith("endpoint:"))
        self.enrol()

    def spawn(self, argv, log, env=None, stdout=None):
        proc = subprocess.Popen(argv, env=env, start_new_session=True, stdout=stdout,
                                stderr=open(os.path.join(self.dir, log), "wb"))
        self.procs.append(proc)
        return proc

    def stop(self, proc, term=None):
        """Ends `proc` and its process group. `term`: the pid of the program in it
        (`proc` itself unless given), first asked to end with SIGTERM, as the
        session does at logout, and given 15 s; whatever is left is killed."""
        try:
            os.kill(term or proc.pid, signal.SIGTERM)
            proc.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    def enrol(self):
        """An enrolled device: the enrolment stand-in knows the tokens, the keyring holds them."""
        ready = json.load(open(os.path.join(self.dir, "enrolment", "ready.json")))
        tokens = {"api_token": "idle-api-token", "quillory_host_token": "idle-host-token"}
        EnrolmentControl(ready["control_port"]).command(
            {"cmd": "seed", "host_token": tokens["api_token"], "quillory_host_token": tokens["quillory_host_token"]})
        for user, token in tokens.items():
            subprocess.run([os.path.join(BUILD, "bench", "idle_store_token"), IDENTIFIER, user, token], check=True)

    def backend_saw(self, event):
        path = os.path.join(self.dir, "backend-events.jsonl")
        if not os.path.exists(path):
            return False
        return any(json.loads(l).get("event") == event for l in open(path) if l.strip())

    def close(self):
        executor = os.path.join(self.env.get("QUILLORY_RESOURCE_DIR", ""), "executor.exe")
        if os.path.exists(executor):
            # The executor's service runs detached: it ends through its own command line.
            subprocess.run([executor, "uninstall", "--name", EXECUTOR_SERVICE],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for proc in reversed(self.procs):
            if proc is getattr(self, "standins", None):
                # Asked to end, the stand-ins script takes its backend along.
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            self.stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def fail(text, log=None):
    """Ends the run, showing the end of the log of the process that failed."""
    if log and os.path.exists(log):
        sys.stderr.write("".join(open(log, errors="replace").readlines()[-30:]))
    sys.exit(f"idle: {text}")


def wait_for(check, seconds, what, proc=None, log=None):
    end = time.monotonic() + seconds
    while not check():
        if proc is not None and proc.poll() is not None:
            fail(f"{what} ended early", log)
        if time.monotonic() > end:
            fail(f"{what} did not get ready within {seconds} s", log)
        time.sleep(0.1)


def wait_line(proc, text, seconds, what, log):
    """Waits for a line from the process's standard output."""
    os.set_blocking(proc.stdout.fileno(), False)
    buf = [b""]

    def seen():
        buf[0] += proc.stdout.read() or b""
        return text.encode() in buf[0]
    wait_for(seen, seconds, what, proc, log)


def run_program(world, args):
    env = dict(os.environ, **world.env, QUILLORY_LOG="info", QUILLORY_LOG_STYLE="never")
    proc = world.spawn([os.path.join(BUILD, "quillory-streamer")], log="program.log", env=env)
    log = os.path.join(world.dir, "program.log")
    # Connected: the backend saw the WebSocket and the host finished its join.
    joined = lambda: world.backend_saw("ws_open") and JOINED in (read(log) or "")
    wait_for(joined, 120, "the program's backend connection", proc, log)
    time.sleep(args.settle)
    figures = measure(proc.pid, args.seconds, exclude=PEERS)
    if proc.poll() is not None:
        fail("the program did not stay up", log)
    if world.backend_saw("ws_closed"):
        fail("the program's backend connection closed while it was measured", log)
    world.stop(proc)
    return figures


def run_floor(world, argv, settle, seconds, log):
    proc = world.spawn(argv, log=log, stdout=subprocess.PIPE)
    wait_line(proc, "READY", 60, argv[0], os.path.join(world.dir, log))
    time.sleep(settle)
    figures = measure(proc.pid, seconds)
    world.stop(proc)
    return figures


# ---- the table ----

KEYS = ("cpu_ms_s", "run_ms_s", "wakeups_s", "rss_mib", "pss_mib")


def table(program, link, windows, show_threads):
    """One block per window floor (a web-view count): program against link + windows."""
    # CPU ms/s: utime + stime (clock ticks); run ms/s: the scheduler's run
    # time of the threads alive at the end (exact, for small figures).
    fmt = ("{:10.2f}", "{:10.2f}", "{:12.1f}", "{:10.1f}", "{:10.1f}")
    line = lambda name, vals: f"{name:30}" + "".join(f.format(v) for f, v in zip(fmt, vals))
    out = [f"{'':30}{'CPU ms/s':>10}{'run ms/s':>10}{'wake-ups/s':>12}{'RSS MiB':>10}{'PSS MiB':>10}",
           line("program", [program[k] for k in KEYS]), line("floor: gRPC + WebSocket", [link[k] for k in KEYS])]
    named = [(f"floor: GTK + {w['views']} web views", w) for w in windows]
    for name, views in named:
        floor = {k: link[k] + views[k] for k in KEYS}
        ratio = lambda k: program[k] / floor[k] if floor[k] else float("inf")
        out += [line(name, [views[k] for k in KEYS]),
                line(f"  floor sum ({views['views']} views)", [floor[k] for k in KEYS]),
                line("  program - floor", [program[k] - floor[k] for k in KEYS]),
                line("  program / floor", [ratio(k) for k in KEYS])]
        cpu_ok = program["cpu_ms_s"] - floor["cpu_ms_s"] <= GOAL_CPU_MS
        rss_ok = ratio("rss_mib") <= GOAL_RSS_RATIO
        out.append(f"  goal: CPU within {GOAL_CPU_MS} ms/s: {'met' if cpu_ok else 'MISSED'}; "
                   f"RSS within {GOAL_RSS_RATIO}x: {'met' if rss_ok else 'MISSED'}")
    out.append("program processes: " + ", ".join(program["processes"]))
    # The program's own process (its web processes apart) against the link
    # floor: gRPC, the WebSocket and the runtime live there.
    own = [t for t in program["threads"] if t[2].startswith("quillory-stream[")]
    own_sw, own_run = sum(t[0] for t in own), sum(t[1] for t in own)
    link_sw, link_run = sum(t[0] for t in link["threads"]), sum(t[1] for t in link["threads"])
    out.append(f"program's own process: run {own_run:.2f} ms/s, {own_sw:.1f} wake-ups/s; link floor: run "
               f"{link_run:.2f} ms/s, {link_sw:.1f} wake-ups/s; wake-ups {own_sw / link_sw if link_sw else 0:.2f}x "
               f"(goal 1.5x)")
    if show_threads:
        for name, f in [("program", program), ("floor: gRPC + WebSocket", link)] + named:
            out.append(f"busiest threads of {name} (wake-ups/s, run ms/s):")
            out += [f"  {sw:8.1f} {c:7.2f}  {n}" for sw, c, n in f["threads"][:show_threads]]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60, help="idle period measured (default 60)")
    ap.add_argument("--runs", type=int, default=1)
    # The front end checks for updates once, 30 s after it started: that is
    # start-up, not rest.
    ap.add_argument("--settle", type=float, default=40,
                    help="seconds after the host joined before measuring (default 40)")
    ap.add_argument("--floor-views", default="3,2",
                    help="web-view counts of the window floors, comma-separated (default 3,2: the program's "
                         "three windows, and the two it keeps once its splash screen has closed)")
    ap.add_argument("--threads", type=int, default=0, help="list the N busiest threads of each")
    ap.add_argument("--json", help="also write the figures of every run to this file")
    args = ap.parse_args()
    counts = [int(v) for v in args.floor_views.split(",") if v.strip()]
    results = []
    for n in range(args.runs):
        world = World()
        try:
            program = run_program(world, args)
            link = run_floor(world, [os.path.join(BUILD, "bench", "idle_floor_link"), EXECUTOR_PIPE,
                                     world.ws_url.rstrip("/") + "/api/host/ws", world.env["QUILLORY_EXTRA_CA_FILE"]],
                             2, args.seconds, "floor-link.log")
            windows = []
            for count in counts:
                views = run_floor(world, [os.path.join(BUILD, "bench", "idle_floor_webviews"), str(count)], 5,
                                  args.seconds, f"floor-views-{count}.log")
                windows.append(dict(views, views=count))
        finally:
            world.close()
        print(f"== run {n + 1} of {args.runs}: {args.seconds:g} s idle", flush=True)
        print(table(program, link, windows, args.threads), flush=True)
        results.append({"program": program, "floor_link": link, "floor_views": windows})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
