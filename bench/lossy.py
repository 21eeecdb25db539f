"""The customer over a lossy, jittery home link: quor side by side with baresip in the same harness.

Three network namespaces of the benchmark's own: the server's (Kamailio, the customer's SIPp and RTP), the
phones' (quor signed in as agent 1001 with quor-devserver and Xvfb on its loopback, baresip as 8002) and a
wire between them: each side's veth on a bridge of its own with a tap, the two taps joined by vde_switch and
wirefilter, which drops and delays packets both ways (default 3 % loss, 40 ms +- 20 ms each way).

The audio harness is bench/audio.py (a private PulseAudio server as the agent's headset, the customer a
PCMU 1 kHz tone): the mouth-to-ear delay customer -> headset over --calls calls, then one call of --seconds
in which the gaps over 60 ms in the tone at the headset are counted. Needs root, Xvfb, Kamailio, SIPp,
baresip, vde2 and python3-xlib; a built tree (--build). Prints the figures and writes them to lossy.json in
the work folder; bench/RESULTS.md is edited by hand from them.

  sudo /usr/bin/python3 bench/lossy.py --build build [--loss 3] [--delay 40] [--jitter 20] [--calls 10]
                                        [--seconds 60] [--only quor,baresip]
"""
import argparse
import ctypes
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio  # noqa: E402
import benchlib  # noqa: E402
from benchlib import ROOT, DemoEnv, log, pick_port, stop_process, wait_for  # noqa: E402

SERVER_ADDRESS = "10.215.0.1"
PHONE_ADDRESS = "10.215.0.2"
SIP_PORT = 5060


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


# ---------------------------------------------------------------- the namespaces and the wire (outer run)


class Wire:
    def __init__(self, work):
        tag = os.getpid()
        self.server, self.phone, self.wire = f"qlo-srv-{tag}", f"qlo-phone-{tag}", f"qlo-wire-{tag}"
        self.dir = os.path.join(work, "wire")
        os.makedirs(self.dir, exist_ok=True)

    def create(self, loss, delay, jitter):
        for ns in (self.server, self.phone, self.wire):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        w = self.wire
        ip("-n", self.phone, "link", "add", "phone0", "type", "veth", "peer", "name", "wp", "netns", w)
        ip("-n", self.server, "link", "add", "server0", "type", "veth", "peer", "name", "ws", "netns", w)
        ip("-n", self.phone, "addr", "add", PHONE_ADDRESS + "/24", "dev", "phone0")
        ip("-n", self.server, "addr", "add", SERVER_ADDRESS + "/24", "dev", "server0")
        ip("-n", self.phone, "link", "set", "phone0", "up")
        ip("-n", self.server, "link", "set", "server0", "up")
        # Each side's link on a bridge with a tap; vde_switch holds one tap, wirefilter joins it to the other.
        for bridge, veth, tap in (("brp", "wp", "tapa"), ("brs", "ws", "tapb")):
            ip("-n", w, "tuntap", "add", tap, "mode", "tap")
            ip("-n", w, "link", "add", bridge, "type", "bridge")
            for dev in (veth, tap):
                ip("-n", w, "link", "set", dev, "master", bridge)
                ip("-n", w, "link", "set", dev, "up")
            ip("-n", w, "link", "set", bridge, "up")
        sock = os.path.join(self.dir, "switch")
        with open(os.path.join(self.dir, "vde_switch.log"), "w") as out:
            subprocess.run(["ip", "netns", "exec", w, "vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock",
                            sock, "--pidfile", os.path.join(self.dir, "vde_switch.pid")],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=True)
        shape = ["-d", f"{delay}+{jitter}" if jitter else str(delay)] if delay else []
        if loss:
            shape += ["-l", str(loss)]
        # Kept fed by a pipe that never closes, in a session of its own whose leader writes its pid; not
        # through dpipe, which damages packets.
        pidfile = os.path.join(self.dir, "wirefilter.pgid")
        subprocess.run(["setsid", "-f", "sh", "-c", f"echo $$ > {pidfile}; sleep infinity | ip netns exec {w} "
                        f"wirefilter -v {sock}:tap://tapb {' '.join(shape)} >{self.dir}/wirefilter.log 2>&1"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        # The server's side answers ARP through the wire once it carries (there is no ping here).
        def reached():
            subprocess.run(["ip", "netns", "exec", self.phone, "bash", "-c", f"echo > /dev/udp/{SERVER_ADDRESS}/9"],
                           capture_output=True)
            return "lladdr" in ip("-n", self.phone, "neigh", "show", SERVER_ADDRESS).stdout

        if not wait_for(reached, 20, 0.2):
            raise RuntimeError("no way from the phones' namespace to the server's through the wire")

    def delete(self):
        # The wire's processes: wirefilter's session (its leader's pid) and vde_switch (its pid file).
        for name, group in (("wirefilter.pgid", True), ("vde_switch.pid", False)):
            try:
                pid = int(open(os.path.join(self.dir, name)).read())
                if group:
                    os.killpg(pid, 15)
                else:
                    os.kill(pid, 15)
            except (OSError, ValueError):
                pass
        for ns in (self.phone, self.server, self.wire):
            ip("netns", "del", ns, check=False)


# ---------------------------------------------------------------- the measurement (inner run, phones' side)

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


class InNamespace:
    """This thread in another network namespace for a while (to open sockets there)."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        _libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)


def make_customer_class(server_ns):
    class Customer(audio.Customer):
        """audio.Customer with its sockets in the server's namespace."""

        def __init__(self):
            real = socket.socket

            class There(real):
                def __init__(self, *a, **kw):
                    with InNamespace(server_ns):
                        super().__init__(*a, **kw)

                def bind(self, address):
                    super().bind((SERVER_ADDRESS, address[1]))

            socket.socket = There
            try:
                super().__init__()
            finally:
                socket.socket = real

    return Customer


def make_call(server_ns):
    def call(env, extension, customer, talk_ms, caller="13900000000"):
        scen = os.path.join(env.work, f"lossy_call_{customer.port}_{talk_ms}.xml")
        text = open(os.path.join(ROOT, "deploy", "sipp", "call_agent.xml")).read()
        text = (text.replace("c=IN IP[media_ip_type] [media_ip]", f"c=IN IP4 {SERVER_ADDRESS}")
                .replace("m=audio [media_port] RTP/AVP 0 8 101", f"m=audio {customer.port} RTP/AVP 0")
                .replace("      a=rtpmap:8 PCMA/8000\n", "")
                .replace("      a=rtpmap:101 telephone-event/8000\n", "")
                .replace("      a=fmtp:101 0-15\n", "")
                .replace('timeout="45000"', 'timeout="10000"')
                .replace('timeout="60000"', f'timeout="{talk_ms}"')
                .replace('milliseconds="1000"', 'milliseconds="100"'))
        with open(scen, "w") as f:
            f.write(text)
        env.sipp_port = getattr(env, "sipp_port", 15400) + 2
        return subprocess.Popen(["ip", "netns", "exec", server_ns, "sipp", f"{SERVER_ADDRESS}:{SIP_PORT}", "-sf",
                                 scen, "-i", SERVER_ADDRESS, "-p", str(env.sipp_port), "-s", extension, "-key",
                                 "caller", caller, "-mi", SERVER_ADDRESS, "-mp", str(env.sipp_port + 1000),
                                 "-m", "1", "-nostdin"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    return call


class LossyEnv(DemoEnv):
    """The demo environment on the phones' loopback, with Kamailio in the server's namespace."""

    def __init__(self, build, work, server_ns):
        super().__init__(build, work)
        self.server_ns = server_ns
        self.sip_port = SIP_PORT

    def start_kamailio(self):
        if self.kamailio:
            stop_process(self.kamailio)
            self.procs.remove(self.kamailio)
            bound = lambda: subprocess.run(["ip", "netns", "exec", self.server_ns, "ss", "-Hlun",  # noqa: E731
                                            f"sport = :{SIP_PORT}"], capture_output=True, text=True).stdout.strip()
            wait_for(lambda: not bound(), 10, 0.05)
        rundir = os.path.join(self.work, "kamailio")
        os.makedirs(rundir, exist_ok=True)
        self.kamailio = self._spawn(
            ["ip", "netns", "exec", self.server_ns, "kamailio", "-DD", "-E", "-f",
             os.path.join(ROOT, "deploy", "kamailio.cfg"), "-P", os.path.join(rundir, "kamailio.pid"), "-Y", rundir,
             "-w", rundir, "-m", "64", "-M", "8", "-A", f"SIP_LISTEN=udp:{SERVER_ADDRESS}:{SIP_PORT}", "-A",
             f'OUTSIDE_WORLD="sip:{SERVER_ADDRESS}:5999"'], "kamailio")
        time.sleep(1.0)


def make_phone():
    def phone(env, name, server):
        if name == "quor":
            from bench import POP_OFF
            options = dict(POP_OFF, **{"base.auto.answer": "1"})
            q = benchlib.Quor(env, "quor", extra_env=server.env())
            ini = os.path.join(q.dir, "quor.ini")
            text = open(ini).read().replace("defaultSipHost=127.0.0.1", f"defaultSipHost={SERVER_ADDRESS}")
            open(ini, "w").write(text)
            if not os.path.exists(os.path.join(q.dir, "db", "data.db")):
                q.start()
                q.wait_main(q.login())
                time.sleep(0.5)
                q.stop()
                env.start_kamailio()
            q.set_options(options)
            q.start()
            q.wait_main(q.login())
            time.sleep(1.0)
            return q, "8001"
        b = benchlib.Baresip(env, sound_env=server.env(), answermode="auto")
        for f in ("config", "accounts"):
            path = os.path.join(b.dir, f)
            text = open(path).read()
            if f == "config":
                text = (text.replace(f"sip_listen 127.0.0.1:{b.sip_port}", f"sip_listen {PHONE_ADDRESS}:{b.sip_port}")
                        .replace("net_interface 127.0.0.1", f"net_interface {PHONE_ADDRESS}"))
            else:
                text = text.replace(f"@127.0.0.1:{SIP_PORT}", f"@{SERVER_ADDRESS}:{SIP_PORT}")
            open(path, "w").write(text)
        b.start()
        time.sleep(2.0)
        return b, "8002"

    return phone


def inner(args):
    work = os.path.abspath(args.work)
    env = LossyEnv(os.path.abspath(args.build), work, args.server_ns)
    audio.Customer = make_customer_class(args.server_ns)
    audio.call = make_call(args.server_ns)
    audio._phone = make_phone()
    audio.GAP_MS = 60
    found, notes = {}, []

    def record(key, values, unit="ms", goal=None, peer=None, note=None):
        found[key] = {"values": values, "unit": unit, "note": note, "stats": benchlib.stats(values)}
        log(key, values if len(values) < 4 else benchlib.stats(values), unit, note or "")

    env.start()
    try:
        audio.run(env, "89", args.calls, args.seconds, notes, record, phones=tuple(args.only.split(",")))
    finally:
        for proc in reversed(env.procs):
            stop_process(proc)
    with open(os.path.join(work, "lossy.json"), "w") as f:
        json.dump({"link": {"loss %": args.loss, "delay ms": args.delay, "jitter ms": args.jitter},
                   "figures": found, "notes": notes}, f, indent=1, default=str)
    for n in notes:
        log("note:", n)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work")
    ap.add_argument("--loss", type=float, default=3)
    ap.add_argument("--delay", type=int, default=40)
    ap.add_argument("--jitter", type=int, default=20)
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--only", default="baresip,quor")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--server-ns", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        return inner(args)
    if os.geteuid() != 0:
        ap.error("needs root to make network namespaces")
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="quor-lossy-"))
    os.makedirs(args.work, exist_ok=True)
    wire = Wire(args.work)
    try:
        wire.create(args.loss, args.delay, args.jitter)
        log(f"wire up: {args.loss} % loss, {args.delay} +- {args.jitter} ms each way; work in {args.work}")
        cmd = ["ip", "netns", "exec", wire.phone, sys.executable, os.path.abspath(__file__), "--inner",
               "--server-ns", wire.server, "--build", args.build, "--work", args.work, "--loss", str(args.loss),
               "--delay", str(args.delay), "--jitter", str(args.jitter), "--calls", str(args.calls),
               "--seconds", str(args.seconds), "--only", args.only]
        return subprocess.run(cmd).returncode
    finally:
        wire.delete()


if __name__ == "__main__":
    sys.exit(main())
