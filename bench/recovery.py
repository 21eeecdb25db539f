"""Recovery of the registration after an outage, quor side by side with baresip under the same fault.

Two network namespaces of the benchmark's own, joined by one virtual link: the SIP server's (Kamailio,
granting short registrations) and the phones' (quor signed in as the demo agent 1001, extension 8001, with
quor-devserver on that namespace's loopback; baresip registered as extension 8002). Xvfb runs outside and
is reached through its socket file. Both phones suffer each fault at the same moment:

  server   Kamailio is stopped for --down seconds, then started again (it forgets every registration);
           timed from the restarted Kamailio listening to its log line "registered <ext> from ...".
  network  the phones' only link goes down for --down seconds and comes back;
           timed from the link being up again to the same log line.

Each fault starts at a random moment of the refresh cycle. Needs root (namespaces), Xvfb, Kamailio,
baresip (baresip-core) and python3-xlib. Appends its section to bench/RESULTS.md (or replaces the one of an
earlier run); the raw times go to recovery.json in the work folder.

  sudo /usr/bin/python3 bench/recovery.py --build build [--runs 5] [--down 15] [--expires 10] [--only server,network]
"""
import argparse
import datetime
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import ROOT, Quor, XWatch, log, save_json, stats, stop_process, wait_for  # noqa: E402

SERVER_ADDRESS = "10.214.0.1"
PHONE_ADDRESS = "10.214.0.2"
SIP_PORT = 5060
BARESIP_PORT = 5070
HTTP_PORT = 18080
SECTION = "## Recovery after an outage of the SIP server or the network"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def loadavg():
    return " / ".join(open("/proc/loadavg").read().split()[:3])


class Namespaces:
    """The server's and the phones' namespaces and the link between them; gone again after delete()."""

    def __init__(self):
        self.server = f"qrec-srv-{os.getpid()}"
        self.phone = f"qrec-phone-{os.getpid()}"

    def create(self):
        ip("netns", "add", self.server)
        ip("netns", "add", self.phone)
        ip("-n", self.phone, "link", "add", "phone0", "type", "veth", "peer", "name", "server0", "netns",
           self.server)
        for ns, dev, addr in ((self.server, "server0", SERVER_ADDRESS), (self.phone, "phone0", PHONE_ADDRESS)):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")

    def link(self, state):
        ip("-n", self.phone, "link", "set", "phone0", state)

    def udp_bound(self, ns, port):
        out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hlun", f"sport = :{port}"], capture_output=True,
                             text=True).stdout
        return bool(out.strip())

    def delete(self):
        for ns in (self.phone, self.server):
            ip("netns", "del", ns, check=False)


class Kamailio:
    """Kamailio in the server's namespace; every line it logs is kept with the time it was read."""

    def __init__(self, net, work, expires):
        self.net, self.expires = net, expires
        self.dir = os.path.join(work, "kamailio")
        os.makedirs(self.dir, exist_ok=True)
        self.log = open(os.path.join(work, "logs", "kamailio.log"), "a")
        self.lines = []
        self.cond = threading.Condition()
        self.proc = None

    def start(self):
        """Starts it and returns the time it listens."""
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.net.server, "kamailio", "-DD", "-E", "-f",
             os.path.join(ROOT, "tests", "stress", "sip", "kamailio.cfg"), "-l", f"udp:{SERVER_ADDRESS}:{SIP_PORT}",
             "-P", os.path.join(self.dir, "kamailio.pid"), "-Y", self.dir, "-w", self.dir, "-m", "64", "-M", "8",
             "-A", f"REG_EXPIRES={self.expires}", "-A", f'OUTSIDE_WORLD="sip:{SERVER_ADDRESS}:5999"'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        if not wait_for(lambda: self.proc.poll() is None and self.net.udp_bound(self.net.server, SIP_PORT), 10, 0.01):
            raise RuntimeError("Kamailio did not start; see logs/kamailio.log")
        return time.time()

    def _read(self, proc):
        for line in proc.stdout:
            now = time.time()
            self.log.write(f"{now:.3f} {line}")
            self.log.flush()
            with self.cond:
                self.lines.append((now, line))
                self.cond.notify_all()

    def stop(self):
        if self.proc is None:
            return
        stop_process(self.proc, signal.SIGTERM, 10)
        # Its workers may keep the port a moment longer; the next start needs it.
        wait_for(lambda: not self.net.udp_bound(self.net.server, SIP_PORT), 10, 0.05)
        self.proc = None

    def registered(self, extension, since, timeout):
        """Time of the first "registered <extension>" line logged at or after since, or None."""
        pattern = re.compile(rf"registered {extension} from ")
        end = time.time() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if t >= since and pattern.search(line):
                        return t
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)


class Baresip:
    """baresip registered as extension 8002 from the phones' namespace, with its own defaults for retries."""

    def __init__(self, net, work):
        self.net = net
        self.dir = os.path.join(work, "baresip")
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(f"""poll_method epoll
sip_listen {PHONE_ADDRESS}:{BARESIP_PORT}
sip_trans_def udp
module_path /usr/lib/baresip/modules
module g711.so
audio_player ausine,nothing
audio_source ausine,nothing
audio_alert ausine,nothing
module ausine.so
module_app account.so
""")
        # The same expiry asked as quor asks; Kamailio grants less to both.
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(f"<sip:8002@{SERVER_ADDRESS}:{SIP_PORT}>;auth_pass=8002pass;regint=1800;"
                    "audio_codecs=PCMU,PCMA\n")
        self.log = open(os.path.join(work, "logs", "baresip.log"), "ab")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.net.phone, "baresip", "-f", self.dir],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)

    def stop(self):
        stop_process(self.proc)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work or os.path.join(self.build, "recovery-work"))
        os.makedirs(os.path.join(self.work, "logs"), exist_ok=True)
        self.net = Namespaces()
        self.procs = []
        self.kamailio = None
        self.quor = None
        self.baresip = None
        self.results = {}
        self.notes = []

    def _spawn(self, args, name):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "logs",
                                                                                            name + ".log"), "ab"),
                                stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start(self):
        self.net.create()
        n = 140
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        display = f":{n}"
        self._spawn(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], "xvfb")
        if not wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}"), 10):
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.2)
        # The phones' namespace has its own loopback: the agent's server lives there, so losing the link
        # to the SIP server does not take the centre's web pages with it.
        self._spawn(["ip", "netns", "exec", self.net.phone, os.path.join(self.build, "devserver", "quor-devserver"),
                     "--host", "127.0.0.1", "--port", str(HTTP_PORT), "--project", "crm", "--www",
                     os.path.join(ROOT, "devserver", "www")], "devserver")
        if not wait_for(lambda: subprocess.run(["ip", "netns", "exec", self.net.phone, "ss", "-Hltn",
                                                f"sport = :{HTTP_PORT}"], capture_output=True,
                                               text=True).stdout.strip(), 10, 0.05):
            raise RuntimeError("quor-devserver did not start")
        self.kamailio = Kamailio(self.net, self.work, self.args.expires)
        t = self.kamailio.start()

        env = types.SimpleNamespace(work=self.work, build=self.build, http_port=HTTP_PORT, sip_port=SIP_PORT,
                                    display=display, x=XWatch(display))
        self.quor = Quor(env, "quor")
        ini = os.path.join(self.quor.dir, "quor.ini")
        text = open(ini).read().replace("defaultSipHost=127.0.0.1", f"defaultSipHost={SERVER_ADDRESS}")
        open(ini, "w").write(text)
        self.quor.prefix = ["ip", "netns", "exec", self.net.phone]
        self.quor.start()
        self.quor.wait_main(self.quor.login())
        self.baresip = Baresip(self.net, self.work)
        self.baresip.start()
        for ext in ("8001", "8002"):
            if not self.kamailio.registered(ext, t, 30):
                raise RuntimeError(f"extension {ext} did not register; see {self.work}/logs")
        log("quor (8001) and baresip (8002) registered")

    def stop(self):
        for part in (self.quor, self.baresip, self.kamailio):
            if part is not None:
                try:
                    part.stop()
                except Exception as e:  # keep stopping the rest
                    log("stopping:", e)
        for proc in reversed(self.procs):
            stop_process(proc)
        self.net.delete()

    def settle(self):
        """A random moment of the refresh cycle, so a fault hits a refresh anywhere between two."""
        time.sleep(random.uniform(1.0, 1.0 + self.args.expires))

    def measure(self, scenario, run, since):
        limit = self.args.limit
        for name, ext in (("quor", "8001"), ("baresip", "8002")):
            t = self.kamailio.registered(ext, since, limit)
            key = f"{scenario} {name}"
            if t is None:
                self.notes.append(f"{scenario}, run {run + 1}: {name} not registered within {limit:.0f} s")
                log(f"{key}: not registered within {limit:.0f} s")
                continue
            self.results.setdefault(key, []).append(t - since)
            log(f"{key}: registered {t - since:.2f} s after the fault ended")
            # Whoever came back first must not be timed by the other's wait.
            limit = max(1.0, since + self.args.limit - time.time())

    def server(self, run):
        self.settle()
        log(f"server, run {run + 1}: Kamailio stops for {self.args.down:.0f} s")
        self.kamailio.stop()
        time.sleep(self.args.down)
        self.measure("server", run, self.kamailio.start())

    def network(self, run):
        self.settle()
        log(f"network, run {run + 1}: the link goes down for {self.args.down:.0f} s")
        self.net.link("down")
        time.sleep(self.args.down)
        self.net.link("up")
        self.measure("network", run, time.time())


def write_section(path, args, results, notes, load_before, load_after, command):
    labels = {"server": "SIP server back (Kamailio listening) -> registered",
              "network": "link up -> registered"}
    lines = [SECTION, "",
             f"Written by `bench/recovery.py` on {datetime.datetime.now():%Y-%m-%d %H:%M} (the sections above come "
             "from `bench/run`).", "",
             f"- Command: `{command}`",
             f"- Load average (1/5/15 min) at the start: {load_before}; at the end: {load_after}",
             f"- Kamailio (`tests/stress/sip/kamailio.cfg`, registrations granted {args.expires} s) in a network "
             "namespace of its own, both phones in another, joined by a veth pair; quor is the whole program "
             "signed in as agent 1001 (extension 8001, quor-devserver on the phones' namespace's loopback), "
             "baresip registers extension 8002 with its own retry defaults",
             f"- Each fault lasts {args.down:.0f} s and starts at a random moment of the refresh cycle; both phones "
             "suffer the same fault at once. Time from the end of the fault (the restarted Kamailio listening, "
             "or the link set up) to Kamailio logging the registration", "",
             "| Figure | Median | Min | Max | n | Unit |", "|---|---|---|---|---|---|"]
    for scenario in args.only:
        for name in ("quor", "baresip"):
            values = results.get(f"{scenario} {name}", [])
            s = stats(values)
            if s:
                lines.append(f"| {labels[scenario]}: {name} | {s['median']:.2f} | {s['min']:.2f} | {s['max']:.2f} | "
                             f"{s['n']} | s |")
            else:
                lines.append(f"| {labels[scenario]}: {name} | - | - | - | 0 | s |")
    lines.append("")
    for scenario in args.only:
        for name in ("quor", "baresip"):
            values = results.get(f"{scenario} {name}", [])
            lines.append(f"- {scenario}, {name}, each run: " + ", ".join(f"{v:.2f}" for v in values) + " s")
    for note in notes:
        lines.append(f"- {note}")
    section = "\n".join(lines) + "\n"
    text = open(path).read() if os.path.exists(path) else ""
    # A later run replaces the section of an earlier one and leaves the rest of the file alone.
    at = text.find(SECTION)
    if at >= 0:
        nxt = text.find("\n## ", at + len(SECTION))
        text = text[:at] + section + (text[nxt + 1:] if nxt >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder with quor and quor-devserver")
    ap.add_argument("--work", help="work folder (default BUILD/recovery-work)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--down", type=float, default=15.0, help="length of each fault, s")
    ap.add_argument("--expires", type=int, default=10, help="registration granted by Kamailio, s")
    ap.add_argument("--limit", type=float, default=180.0, help="longest wait for a registration after a fault, s")
    ap.add_argument("--only", default="server,network")
    ap.add_argument("--report", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--no-report", action="store_true")
    args = ap.parse_args()
    args.only = [s for s in args.only.split(",") if s]
    if any(s not in ("server", "network") for s in args.only):
        ap.error("--only takes server and/or network")
    if os.geteuid() != 0:
        ap.error("needs root to make network namespaces")
    for tool, package in (("kamailio", "kamailio"), ("baresip", "baresip-core"), ("Xvfb", "xvfb")):
        if not subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).stdout:
            ap.error(f"{tool} is not installed (apt-get install {package})")
    for program in ("quor", os.path.join("devserver", "quor-devserver")):
        if not os.access(os.path.join(args.build, program), os.X_OK):
            ap.error(f"{args.build} has no {program}: build it first")

    command = "sudo /usr/bin/python3 bench/recovery.py " + " ".join(sys.argv[1:])
    load_before = loadavg()
    log(f"load before the run: {load_before}")
    bench = Bench(args)
    # Also on Ctrl-C or kill: nothing of the bench may outlive it, namespaces included.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        bench.start()
        for scenario in args.only:
            for run in range(args.runs):
                getattr(bench, scenario)(run)
    finally:
        bench.stop()
    load_after = loadavg()
    log(f"load after the run: {load_after}")
    save_json(os.path.join(bench.work, "recovery.json"), {"results": bench.results, "notes": bench.notes})
    for key, values in bench.results.items():
        s = stats(values)
        log(f"{key}: median {s['median']:.2f} s (min {s['min']:.2f}, max {s['max']:.2f}, n {s['n']})")
    if not args.no_report:
        write_section(args.report, args, bench.results, bench.notes, load_before, load_after, command)
        log("wrote", args.report)


if __name__ == "__main__":
    main()
