"""A floor of phones against one SIP server that restarts: do they re-register in lockstep?

COUNT instances of the SIP engine alone (bench/fleet.cpp, no windows; extensions 9000, 9001, ...) register
through one Kamailio on loopback (bench/fleet-kamailio.cfg, locations in memory). Once all are registered,
Kamailio is stopped for --down seconds and started again, knowing none of them. Measured from Kamailio's
own log of each REGISTER it took: the peak of REGISTERs in any one second after the restart, and how long
until every phone was registered again (the phones' own "registered" lines). Loopback only, no root.
Appends its section to bench/RESULTS.md (or replaces the one of an earlier run).

  python3 bench/fleet.py --build build [--count 100] [--down 30] [--runs 1]
"""
import argparse
import collections
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# As bench/benchlib.py has them; that module needs an X display library this bench has no use for.
def log(*args):
    print("[bench]", *args, flush=True)


def pick_port(port, proto="udp"):
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                port += 1


def wait_for(pred, timeout, step=0.005):
    end = time.time() + timeout
    while time.time() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return None


def stop_process(proc, sig=signal.SIGTERM, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

SECTION = "## A floor of phones when the SIP server restarts"
FIRST_EXTENSION = 9000


class Lines:
    """The lines a process writes, collected by a thread."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append((time.time(), line.rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


def start_kamailio(port, folder):
    cmd = ["kamailio", "-DD", "-E", "-f", os.path.join(ROOT, "bench", "fleet-kamailio.cfg"),
           "-P", os.path.join(folder, "kamailio.pid"), "-Y", folder, "-w", folder, "-m", "64", "-M", "8",
           "-l", "udp:127.0.0.1:%d" % port]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc, Lines(proc.stdout)


def registers(lines):
    """The times (s since the epoch, Kamailio's clock) of the REGISTERs Kamailio took."""
    found = []
    for _, line in lines:
        m = re.search(r"REGISTER (\d+\.\d+) ", line)
        if m:
            found.append(float(m.group(1)))
    return found


def registered(lines, since):
    """extension -> the first time (our clock) it said it registered at or after since."""
    seen = {}
    for at, line in lines:
        m = re.match(r"\d+ registered (\d+)$", line)
        if m and at >= since and m.group(1) not in seen:
            seen[m.group(1)] = at
    return seen


def one_run(args, build):
    folder = tempfile.mkdtemp(prefix="quor-fleet-")
    port = pick_port(25060, "udp")
    kamailio, klines = start_kamailio(port, folder)
    fleet = None
    try:
        time.sleep(0.5)
        fleet = subprocess.Popen([os.path.join(build, "bench", "quor-bench-fleet"), str(args.count), str(port),
                                  str(FIRST_EXTENSION), os.path.join(folder, "phones")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        flines = Lines(fleet.stdout)
        t0 = time.time()
        if not wait_for(lambda: len(registered(flines.snapshot(), t0)) >= args.count, 120, 0.2):
            raise RuntimeError("only %d of %d phones registered" % (len(registered(flines.snapshot(), t0)),
                                                                    args.count))
        log("all %d registered; let them settle (probes answered)" % args.count)
        time.sleep(25)
        stop_process(kamailio)
        down_at = time.time()
        time.sleep(args.down)
        kamailio, klines = start_kamailio(port, folder)
        back_at = time.time()
        ok = wait_for(lambda: len(registered(flines.snapshot(), back_at)) >= args.count, 180, 0.2)
        again = registered(flines.snapshot(), back_at)
        lost = sum(1 for at, line in flines.snapshot() if at >= down_at and " lost " in line)
        times = registers(klines.snapshot())
        per_second = collections.Counter(int(t - back_at) for t in times if t >= back_at - 1)
        result = {
            "all_back": bool(ok),
            "back": len(again),
            "last_s": (max(again.values()) - back_at) if again else None,
            "first_s": (min(again.values()) - back_at) if again else None,
            "peak": max(per_second.values()) if per_second else 0,
            "registers": len(times),
            "lost_reported": lost,
            "per_second": [per_second.get(s, 0) for s in range(0, int(max(per_second) + 1) if per_second else 0)],
        }
        log(result)
        return result
    finally:
        stop_process(fleet, timeout=20)
        stop_process(kamailio)
        shutil.rmtree(folder, ignore_errors=True)


def write_section(path, args, results):
    lines = [SECTION, "",
             "%s, %d engines in one process (bench/fleet.cpp), one Kamailio with locations in memory on loopback; "
             "Kamailio stopped for %d s after all had registered and settled, then started again knowing none "
             "of them. `python3 bench/fleet.py --build build --count %d --down %d --runs %d`." % (
                 datetime.date.today().isoformat(), args.count, args.down, args.count, args.down, args.runs), "",
             "| run | phones back | first back | all back | peak REGISTERs in one second | REGISTERs after restart |",
             "|---|---|---|---|---|---|"]
    for i, r in enumerate(results, 1):
        lines.append("| %d | %d/%d | %.1f s | %s | %d | %d |" % (
            i, r["back"], args.count, r["first_s"] or 0,
            "%.1f s" % r["last_s"] if r["all_back"] else "not all",
            r["peak"], r["registers"]))
    lines += ["", "REGISTERs per second after the restart (run 1): %s" % ", ".join(
        str(n) for n in results[0]["per_second"]), "",
        "Each phone finds the outage with its own probe (OPTIONS every 15 s ±20 %), so the floor loses its "
        "registrations at scattered moments; from then on each retries on its back-off (2, 4, 8, 16, ... 60 s, "
        "each ±20 %) and registers the moment its next probe is answered. The restart is met by whichever "
        "comes first for each phone, so the floor returns over a few seconds rather than in one burst.", ""]
    text = open(path).read() if os.path.exists(path) else ""
    at = text.find(SECTION)
    if at >= 0:
        nxt = text.find("\n## ", at + len(SECTION))
        text = text[:at] + ("\n".join(lines) + text[nxt + 1:] if nxt >= 0 else "\n".join(lines))
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines)
    with open(path, "w") as f:
        f.write(text if text.endswith("\n") else text + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--down", type=int, default=30)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--report", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    args = ap.parse_args()
    results = [one_run(args, os.path.abspath(args.build)) for _ in range(args.runs)]
    write_section(args.report, args, results)


if __name__ == "__main__":
    main()
