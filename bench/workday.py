"""The working-day soak: one signed-in quor takes a day's worth of calls with screen pops and is watched for
growth in memory and in the time a customer's page takes to appear.

The demo call centre runs on loopback (Xvfb, quor-devserver, Kamailio, the SIPp outside world). Calls are
inbound and outbound, mixed at random (fixed by --mix, so two runs see the same day):

  inbound   a SIPp customer calls the agent's extension 8001; the agent answers with the alert window's
            接听 button; the customer talks, then hangs up.
  outbound  the centre's page asks the local listener for a call (click-to-call, with the page's Referer);
            the outside world answers, talks, then hangs up.

After each call the agent closes the customer page, as at a real desk, and the wrap-up passes. Measured per
call: from the INVITE reaching quor (inbound) or the click-to-call request (outbound) to the load event of
the screen pop's page, from the browser's own clock through its remote debugging port; and quor's memory
(RSS and PSS summed over all its processes, browser processes included) once the call is over.

A call that does not connect, pops no page or whose page never loads is counted and reported, never left out.
Writes bench/workday.json and prints a short table. Not part of CI: a full day takes about half an hour.

  sudo /usr/bin/python3 bench/workday.py [--build build-bench] [--calls 300] [--talk 3] [--real-time]

Needs root (a packet socket on lo), Xvfb, Kamailio, SIPp and python3-xlib, as the other benchmarks.
"""
import argparse
import base64
import datetime
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (ROOT, DemoEnv, Packet, Quor, http_get, log, memory_kb, pick_port, port_free,  # noqa: E402
                      save_json, stop_process, wait_for)

EXTENSION = "8001"
ALERT = "来电提醒"
POP_IN = "来电："
POP_OUT = "去电："
# The alert's 接听 button, in the window's own coordinates (the alert is a fixed-size window without frame).
ANSWER_BUTTON = (174, 84)


# ---------------------------------------------------------------- SIP on loopback


class SipWatch:
    """The SIP packets to and from Kamailio's port, read off lo by a packet socket for the whole day, with
    the kernel's receive time (the capture needs no tcpdump, and no start-up per call)."""

    PACKET_OUTGOING = 4
    SO_TIMESTAMPNS = 35

    def __init__(self, port):
        self.port = port
        self.packets = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
        self.sock.bind(("lo", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.done.is_set():
            try:
                frame, anc, _, addr = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            # Loopback shows each packet twice, going out and coming in: keep one.
            if addr[2] == self.PACKET_OUTGOING:
                continue
            ts = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    ts = sec + nsec / 1e9
            ip = frame[14:]
            if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            ihl = (ip[0] & 15) * 4
            sport, dport = struct.unpack(">HH", ip[ihl:ihl + 4])
            if self.port in (sport, dport):
                total = struct.unpack(">H", ip[2:4])[0]
                with self.lock:
                    self.packets.append(Packet(ts, "udp", sport, dport, ip[ihl + 8:total]))

    def between(self, t_from, t_to):
        with self.lock:
            return [p for p in self.packets if t_from <= p.ts <= t_to]

    def stop(self):
        self.done.set()
        self.thread.join(2)
        self.sock.close()


# ---------------------------------------------------------------- the screen pop's load event


def ws_eval(url, expression, timeout=2.0):
    """Runs an expression in a page through the DevTools protocol and returns its value. A WebSocket client
    of a dozen lines: one masked text frame out, unmasked frames in, nothing else is needed here."""
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=timeout) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("no WebSocket handshake")
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError("WebSocket refused: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
        body = json.dumps({"id": 1, "method": "Runtime.evaluate",
                           "params": {"expression": expression, "returnByValue": True}}).encode()
        mask = os.urandom(4)
        n = len(body)
        size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        s.sendall(b"\x81" + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(body)))

        def exact(count):
            nonlocal buf
            while len(buf) < count:
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("WebSocket closed")
                buf += chunk
            out, buf = buf[:count], buf[count:]
            return out

        message = b""
        while True:
            b0, b1 = exact(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", exact(8))[0]
            payload = exact(length)
            if b0 & 0x0F in (0x1, 0x0):
                message += payload
                if b0 & 0x80:
                    msg = json.loads(message)
                    message = b""
                    if msg.get("id") == 1:
                        return msg["result"]["result"].get("value")


def page_load_time(port, since, timeout=10.0):
    """Absolute time (s) of the load event of the screen-pop page that started navigating after since, from
    the browser's own clock; None if none loaded in time."""
    end = time.time() + timeout
    expression = ("JSON.stringify([performance.timeOrigin,"
                  "(performance.getEntriesByType('navigation')[0]||{}).loadEventEnd||0])")
    while time.time() < end:
        try:
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2))
        except Exception:
            time.sleep(0.05)
            continue
        for t in targets:
            if "bomb_screen" not in t.get("url", "") or not t.get("webSocketDebuggerUrl"):
                continue
            try:
                origin, load_end = json.loads(ws_eval(t["webSocketDebuggerUrl"], expression))
            except Exception:
                continue
            if load_end > 0 and origin / 1000 >= since - 0.5:
                return (origin + load_end) / 1000
        time.sleep(0.05)
    return None


# ---------------------------------------------------------------- the day's set-up


def write_data(build, path, wrapup):
    """The demo data with the agent's wrap-up shortened to the day's and no reminder windows."""
    dump = subprocess.run([os.path.join(build, "devserver", "quor-devserver"), "--dump-data"], capture_output=True,
                          text=True, check=True).stdout
    data = json.loads(dump)
    for agent in data["agents"]:
        agent["arrangeSeconds"] = wrapup
    data["reminders"] = []
    with open(path, "w") as f:
        json.dump(data, f, ensure_ascii=False)


def restart_outside_world(env, talk_ms):
    """The demo's outside world answers a number ending in 1 after a short ring and hangs up after talk_ms
    (the shared set-up talks only half a second)."""
    old = next(p for p in env.procs if any("outside_world" in str(a) for a in p.args))
    args = list(old.args)
    stop_process(old)
    env.procs.remove(old)
    wait_for(lambda: port_free(env.outside_port, "udp"), 5, 0.05)
    scen = os.path.join(env.work, "outside_world_workday.xml")
    text = open(os.path.join(ROOT, "deploy", "sipp", "outside_world.xml")).read()
    text = (text.replace('milliseconds="800"', 'milliseconds="5"')
            .replace('timeout="3000"', 'timeout="300"')
            .replace('timeout="12000"', 'timeout="1000"')
            .replace('timeout="25000"', f'timeout="{talk_ms}"')
            .replace('milliseconds="2000"', 'milliseconds="200"'))
    open(scen, "w").write(text)
    args[args.index("-sf") + 1] = scen
    env._spawn(args, "outside")
    if not wait_for(lambda: not port_free(env.outside_port, "udp"), 10):
        raise RuntimeError("the SIPp outside world did not start again")


def signed_in(env, devtools):
    q = Quor(env, "workday", devtools_port=devtools)
    q.start()
    q.wait_main(q.login())
    q.port = q.listener_port()
    q.sipport = q.sip_port()
    time.sleep(1.0)
    return q


def close_pops(env):
    for title in (POP_IN, POP_OUT):
        for w in env.x.mapped_windows(title):
            env.x.close(w)
    wait_for(lambda: not env.x.mapped_windows(POP_IN) and not env.x.mapped_windows(POP_OUT), 3)


def invite_ok(p):
    """A 200 OK answering an INVITE: the call connected."""
    m = re.search(rb"\r\ncseq:\s*\d+\s+(\w+)", p.payload, re.I)
    return p.starts("SIP/2.0 200") and m is not None and m.group(1).upper() == b"INVITE"


# ---------------------------------------------------------------- one call each way


def inbound_call(env, q, sip, devtools, n, talk):
    call = {"n": n, "kind": "inbound"}
    popped = loaded = None
    t = time.time()
    proc = env.call_agent(EXTENSION, caller=f"1391111{n:04d}", ring_ms=8000, talk_ms=int(talk * 1000))
    try:
        alert = env.x.wait_map(ALERT, t, 8)
        if alert:
            # The alert places itself in the corner once shown: click where it is then.
            time.sleep(0.2)
            shown = env.x.mapped_windows(ALERT)
            env.x.click(shown[-1] if shown else alert[2], *ANSWER_BUTTON)
        else:
            call["error"] = "no alert window"
        popped = env.x.wait_map(POP_IN, t, 10)
        loaded = page_load_time(devtools, t) if popped else None
        proc.wait(talk + 20)
    except subprocess.TimeoutExpired:
        call.setdefault("error", "the customer's call did not end")
    finally:
        stop_process(proc)
        time.sleep(0.05)
        packets = sip.between(t - 0.01, time.time())
    inv = next((p for p in packets if p.dport == q.sipport and p.starts("INVITE ")), None)
    call["connected"] = any(p.sport == q.sipport and invite_ok(p) for p in packets)
    call["ended"] = any(p.starts("BYE ") for p in packets)
    call["popped"] = bool(popped)
    if inv and loaded:
        call["pop_ms"] = round((loaded - inv.ts) * 1000, 1)
    elif not inv:
        call.setdefault("error", "no INVITE reached quor")
    return call


def outbound_call(env, q, sip, devtools, n, talk):
    call = {"n": n, "kind": "outbound"}
    phone = f"139{n:07d}1"
    popped = loaded = None
    t_first = t = time.time()
    try:
        # Right after a wrap-up the softphone may still call itself busy; the page asks again, as a person would.
        for _ in range(20):
            t = time.time()
            answer = http_get(q.port, f"/call?phone={phone}")
            if b"10001" not in answer:
                break
            call["busy_answers"] = call.get("busy_answers", 0) + 1
            time.sleep(0.5)
        if b'"code":0' not in answer:
            call["error"] = "click-to-call refused: " + answer.rsplit(b"\r\n\r\n", 1)[-1][:80].decode(errors="replace")
        popped = env.x.wait_map(POP_OUT, t, 10)
        loaded = page_load_time(devtools, t) if popped else None
        # The outside world rings a moment, talks, then hangs up.
        time.sleep(max(0.0, t + 0.6 + talk + 1.0 - time.time()))
    finally:
        packets = sip.between(t_first - 0.01, time.time())
    call["connected"] = any(p.dport == q.sipport and invite_ok(p) for p in packets)
    call["ended"] = any(p.starts("BYE ") for p in packets)
    call["popped"] = bool(popped)
    if loaded:
        call["pop_ms"] = round((loaded - t) * 1000, 1)
    if not any(p.sport == q.sipport and p.starts("INVITE ") for p in packets):
        call.setdefault("error", "quor sent no INVITE")
    return call


# ---------------------------------------------------------------- the report


def median(values):
    v = sorted(values)
    if not v:
        return None
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def summarise(calls, window):
    total = len(calls)
    window = min(window, total // 2) if total >= 2 else total
    first, last = calls[:window], calls[total - window:]
    first_pop = median([c["pop_ms"] for c in first if "pop_ms" in c])
    last_pop = median([c["pop_ms"] for c in last if "pop_ms" in c])
    rss_mark = calls[window - 1].get("rss_mb") if window else None
    rss_end = calls[-1].get("rss_mb") if calls else None
    failures = {
        "not connected": sum(1 for c in calls if not c.get("connected")),
        "no screen pop": sum(1 for c in calls if not c.get("popped")),
        "page never loaded": sum(1 for c in calls if c.get("popped") and "pop_ms" not in c),
        "not hung up": sum(1 for c in calls if c.get("connected") and not c.get("ended")),
        "with an error": sum(1 for c in calls if c.get("error")),
    }
    return {
        "calls": total,
        "inbound": sum(1 for c in calls if c["kind"] == "inbound"),
        "outbound": sum(1 for c in calls if c["kind"] == "outbound"),
        "window": window,
        "rss_mb_after_call_window": rss_mark,
        "rss_mb_after_last_call": rss_end,
        "rss_growth_mb": round(rss_end - rss_mark, 1) if rss_mark is not None and rss_end is not None else None,
        "pss_growth_mb": (round(calls[-1]["pss_mb"] - calls[window - 1]["pss_mb"], 1)
                          if window and "pss_mb" in calls[-1] and "pss_mb" in calls[window - 1] else None),
        "pop_ms_median_first": first_pop,
        "pop_ms_median_last": last_pop,
        "pop_ratio_last_to_first": round(last_pop / first_pop, 3) if first_pop and last_pop else None,
        # Inbound pops count from the INVITE, outbound ones from the request: the mix of the two windows
        # differs, so each kind is compared on its own too.
        "pop_ms_median_by_kind": {
            kind: {"first": median([c["pop_ms"] for c in first if c["kind"] == kind and "pop_ms" in c]),
                   "last": median([c["pop_ms"] for c in last if c["kind"] == kind and "pop_ms" in c])}
            for kind in ("inbound", "outbound")},
        "pops_timed_first": sum(1 for c in first if "pop_ms" in c),
        "pops_timed_last": sum(1 for c in last if "pop_ms" in c),
        "failures": failures,
        "goals": {"rss_growth": "< 10 MB", "pop_ratio": "<= 1.10"},
    }


def print_table(s):
    w = s["window"]

    def f(v, unit=""):
        return "—" if v is None else f"{v:.1f}{unit}" if isinstance(v, float) else f"{v}{unit}"

    rows = [
        ("calls (inbound / outbound)", f"{s['calls']} ({s['inbound']} / {s['outbound']})", ""),
        (f"RSS after call {w}", f(s["rss_mb_after_call_window"], " MB"), ""),
        (f"RSS after call {s['calls']}", f(s["rss_mb_after_last_call"], " MB"), ""),
        ("RSS growth", f(s["rss_growth_mb"], " MB"), "< 10 MB"),
        ("PSS growth (same calls)", f(s["pss_growth_mb"], " MB"), ""),
        (f"pop median, first {w} (n {s['pops_timed_first']})", f(s["pop_ms_median_first"], " ms"), ""),
        (f"pop median, last {w} (n {s['pops_timed_last']})", f(s["pop_ms_median_last"], " ms"), ""),
        ("last / first", f(s["pop_ratio_last_to_first"]) if s["pop_ratio_last_to_first"] is None
         else f"{s['pop_ratio_last_to_first']:.3f}", "<= 1.10"),
    ] + [(f"  {kind} pops, first / last", f"{f(m['first'], ' ms')} / {f(m['last'], ' ms')}", "")
         for kind, m in s["pop_ms_median_by_kind"].items()] + [
        (f"failures: {k}", str(v), "0") for k, v in s["failures"].items()]
    width = max(len(r[0]) for r in rows)
    print(f"\n{'working day':<{width}}  {'measured':>22}  goal")
    for name, value, goal in rows:
        print(f"{name:<{width}}  {value:>22}  {goal}")


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("QUOR_BENCH_BUILD_DIR", os.path.join(ROOT, "build-bench")),
                    help="the build folder with quor and quor-devserver (default build-bench)")
    ap.add_argument("--work", help="scratch folder (default a new one under /tmp)")
    ap.add_argument("--calls", type=int, default=300)
    ap.add_argument("--talk", type=float, default=3.0, help="seconds each call talks (default 3, sped up)")
    ap.add_argument("--real-time", action="store_true", help="talk 20 s a call")
    ap.add_argument("--wrapup", type=int, default=2, help="the agent's wrap-up, in seconds (default 2)")
    ap.add_argument("--window", type=int, default=30, help="calls compared at the start and the end (default 30)")
    ap.add_argument("--mix", type=int, default=1, help="number that fixes the random inbound/outbound mix")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "workday.json"))
    args = ap.parse_args()
    if args.calls < 2:
        ap.error("--calls must be at least 2")
    if args.real_time:
        args.talk = 20.0
    args.build = os.path.abspath(args.build)
    if not os.access(os.path.join(args.build, "quor"), os.X_OK):
        ap.error(f"{args.build} has no quor: build it first (bench/run builds build-bench)")
    work = os.path.abspath(args.work or f"/tmp/quor-workday-{os.getpid()}")
    os.makedirs(work, exist_ok=True)

    # A stop from outside still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    rng = random.Random(args.mix)
    kinds = [rng.choice(("inbound", "outbound")) for _ in range(args.calls)]
    build_type = next((line.split("=", 1)[1].strip() for line in open(os.path.join(args.build, "CMakeCache.txt"))
                       if line.startswith("CMAKE_BUILD_TYPE:")), "?") if os.path.exists(
        os.path.join(args.build, "CMakeCache.txt")) else "?"
    info = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "build": args.build,
            "build_type": build_type, "talk_s": args.talk, "wrapup_s": args.wrapup, "mix": args.mix,
            "load_start": os.getloadavg()}
    calls, aborted = [], None
    data = os.path.join(work, "data.json")
    write_data(args.build, data, args.wrapup)
    env = DemoEnv(args.build, work, data)
    q = sip = None
    t0 = time.time()
    try:
        env.start()
        restart_outside_world(env, int(args.talk * 1000))
        devtools = pick_port(19400, "tcp")
        sip = SipWatch(env.sip_port)
        q = signed_in(env, devtools)
        info["rss_mb_signed_in"] = round(memory_kb(q.pids(), "Rss") / 1024, 1)
        for n, kind in enumerate(kinds, 1):
            one = inbound_call if kind == "inbound" else outbound_call
            try:
                call = one(env, q, sip, devtools, n, args.talk)
            except (OSError, RuntimeError) as e:
                # A call that broke down is a failed call of the day, not the end of the day.
                call = {"n": n, "kind": kind, "connected": False, "popped": False,
                        "error": f"{type(e).__name__}: {e}"}
            close_pops(env)
            time.sleep(args.wrapup + 0.5)
            if q.proc.poll() is not None:
                call["error"] = f"quor exited ({q.proc.returncode})"
                calls.append(call)
                aborted = f"quor exited during call {n}"
                break
            pids = q.pids()
            call["rss_mb"] = round(memory_kb(pids, "Rss") / 1024, 1)
            call["pss_mb"] = round(memory_kb(pids, "Pss") / 1024, 1)
            call["processes"] = len(pids)
            calls.append(call)
            log(f"call {n}/{args.calls} {kind}: pop {call.get('pop_ms', '—')} ms, RSS {call['rss_mb']} MB"
                + (f", {call['error']}" if call.get("error") else "")
                + ("" if call.get("connected") else ", NOT CONNECTED"))
    except KeyboardInterrupt:
        aborted = f"interrupted after {len(calls)} calls"
    except Exception as e:
        # The calls so far are still written; the cause goes with them.
        aborted = f"{type(e).__name__}: {e}"
        log("stopped:", aborted)
    finally:
        if q:
            q.stop()
        if sip:
            sip.stop()
        env.stop()
    info["load_end"] = os.getloadavg()
    info["minutes"] = round((time.time() - t0) / 60, 1)
    if aborted:
        info["aborted"] = aborted
    summary = summarise(calls, args.window) if calls else {}
    save_json(args.out, {"run": info, "summary": summary, "calls": calls})
    if summary:
        print_table(summary)
    print(f"\n{len(calls)} calls in {info['minutes']} min; written to {args.out}" + (f" ({aborted})" if aborted else ""))
    return 1 if aborted or not calls else 0


if __name__ == "__main__":
    sys.exit(main())
