"""Building blocks of the benchmarks: the demo servers, a loopback capture, the X display and a quor run."""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

from Xlib import X, Xatom, display as xdisplay
from Xlib.ext import xtest
from Xlib.protocol import event as xevent

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log(*args):
    print("[bench]", *args, flush=True)


def port_free(port, proto):
    kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


_taken = set()


def pick_port(start, proto, step=1):
    port = start
    while port in _taken or not port_free(port, proto) or (proto == "udp" and not port_free(port, "tcp")):
        port += step
    _taken.add(port)
    return port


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


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def memory_kb(pids, field):
    """Sum of a field of smaps_rollup (Rss, Pss) over the processes, in kB."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def listening_tcp_ports(pid):
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
    ports = []
    for line in out.splitlines():
        if f"pid={pid}," in line:
            m = re.search(r"127\.0\.0\.1:(\d+)|\*:(\d+)", line)
            if m:
                ports.append(int(m.group(1) or m.group(2)))
    return ports


def udp_ports(pid):
    out = subprocess.run(["ss", "-Hlunp"], capture_output=True, text=True).stdout
    ports = []
    for line in out.splitlines():
        if f"pid={pid}," in line:
            m = re.search(r":(\d+)\s", line)
            if m:
                ports.append(int(m.group(1)))
    return ports


# ---------------------------------------------------------------- capture on loopback


class Packet:
    __slots__ = ("ts", "proto", "sport", "dport", "payload")

    def __init__(self, ts, proto, sport, dport, payload):
        self.ts, self.proto, self.sport, self.dport, self.payload = ts, proto, sport, dport, payload

    def starts(self, text):
        return self.payload.startswith(text.encode())


def read_pcap(path):
    packets = []
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return packets
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        ts = sec + frac / (1e9 if nano else 1e6)
        if linktype == 1:
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 113:
            ip = frame[16:]
        else:
            ip = frame
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        proto = ip[9]
        body = ip[ihl:total]
        if proto == 17 and len(body) >= 8:
            sport, dport = struct.unpack(">HH", body[:4])
            packets.append(Packet(ts, "udp", sport, dport, body[8:]))
        elif proto == 6 and len(body) >= 20:
            sport, dport = struct.unpack(">HH", body[:4])
            off = (body[12] >> 4) * 4
            if len(body) > off:
                packets.append(Packet(ts, "tcp", sport, dport, body[off:]))
    return packets


class Capture:
    """tcpdump on lo for the given filter; stop() returns the packets with payload."""

    def __init__(self, workdir, bpf):
        self.path = os.path.join(workdir, f"cap-{time.time():.3f}.pcap")
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-n", "-s", "0", "-B", "8192",
                                      "-w", self.path, bpf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on" once the capture runs.
        line = self.proc.stderr.readline()
        if b"listening" not in line:
            raise RuntimeError("tcpdump did not start: " + line.decode(errors="replace"))
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        time.sleep(0.05)

    def stop(self):
        time.sleep(0.05)
        stop_process(self.proc, signal.SIGINT)
        packets = read_pcap(self.path)
        os.unlink(self.path)
        return packets


def http_server_time(packets, server_port, t_from, t_to, path_part=None):
    """Time the HTTP server on server_port spent on the exchanges inside [t_from, t_to]: from the last
    request packet to the first answer packet of each connection."""
    conns = {}
    for p in packets:
        if p.proto != "tcp" or not (t_from <= p.ts <= t_to):
            continue
        if p.dport == server_port:
            c = conns.setdefault(p.sport, {"req": [], "ans": None, "text": b""})
            if c["ans"] is None:
                c["req"].append(p.ts)
                c["text"] += p.payload[:200]
        elif p.sport == server_port:
            c = conns.get(p.dport)
            if c is not None and c["ans"] is None:
                c["ans"] = p.ts
    total = 0.0
    found = 0
    for c in conns.values():
        if c["ans"] is None or not c["req"]:
            continue
        if path_part and path_part.encode() not in c["text"]:
            continue
        total += c["ans"] - max(t for t in c["req"] if t <= c["ans"])
        found += 1
    return total, found


# ---------------------------------------------------------------- X display


class XWatch:
    """Top-level windows as they map (time, window id, title), and _NET_WM_PING round trips."""

    def __init__(self, name):
        self.name = name
        self.events = []
        self.pongs = {}
        self.cond = threading.Condition()
        self.d_events = xdisplay.Display(name)
        self.d = xdisplay.Display(name)
        self.root = self.d.screen().root
        self.d_events.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
        self.d_events.sync()
        self.atom_ping = self.d.intern_atom("_NET_WM_PING")
        self.atom_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.atom_delete = self.d.intern_atom("WM_DELETE_WINDOW")
        self.atom_name = self.d.intern_atom("_NET_WM_NAME")
        self.atom_utf8 = self.d.intern_atom("UTF8_STRING")
        self._seq = 1000
        threading.Thread(target=self._loop, daemon=True).start()

    def _title(self, d, win):
        try:
            w = d.create_resource_object("window", win)
            prop = w.get_full_property(d.intern_atom("_NET_WM_NAME"), 0)
            if prop and prop.value:
                v = prop.value
                return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
            prop = w.get_full_property(Xatom.WM_NAME, 0)
            if prop and prop.value:
                v = prop.value
                return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
        except Exception:
            pass
        return ""

    def _loop(self):
        d = self.d_events
        ping = d.intern_atom("_NET_WM_PING")
        while True:
            try:
                ev = d.next_event()
            except Exception:
                return
            now = time.time()
            if os.environ.get("BENCH_XDEBUG"):
                print("xev", ev.type, getattr(ev, "data", None), flush=True)
            if ev.type == X.MapNotify:
                title = self._title(d, ev.window.id)
                with self.cond:
                    self.events.append((now, "map", ev.window.id, title))
                    self.cond.notify_all()
            elif ev.type == X.UnmapNotify:
                with self.cond:
                    self.events.append((now, "unmap", ev.window.id, ""))
                    self.cond.notify_all()
            elif ev.type == X.ClientMessage and ev.client_type == d.intern_atom("WM_PROTOCOLS"):
                fmt, data = ev.data
                if data[0] == ping:
                    with self.cond:
                        self.pongs[data[1]] = now
                        self.cond.notify_all()

    def wait_map(self, title_part, since, timeout=20):
        end = time.time() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if e[1] == "map" and e[0] >= since and title_part in e[3]:
                        return e
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def mapped_windows(self, title_part):
        state = {}
        with self.cond:
            for e in self.events:
                if e[1] == "map":
                    state[e[2]] = e[3]
                elif e[1] == "unmap":
                    state.pop(e[2], None)
        return [w for w, t in state.items() if title_part in t]

    def geometry(self, win):
        w = self.d.create_resource_object("window", win)
        g = w.get_geometry()
        pos = w.translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y, g.width, g.height

    def click(self, win, x, y):
        wx, wy, _, _ = self.geometry(win)
        xtest.fake_input(self.d, X.MotionNotify, x=wx + x, y=wy + y)
        self.d.sync()
        time.sleep(0.02)
        xtest.fake_input(self.d, X.ButtonPress, 1)
        xtest.fake_input(self.d, X.ButtonRelease, 1)
        self.d.sync()
        time.sleep(0.05)

    def focus(self, win):
        w = self.d.create_resource_object("window", win)
        w.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def key(self, keysym_name):
        from Xlib import XK
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        xtest.fake_input(self.d, X.KeyPress, code)
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()

    def type(self, text):
        from Xlib import XK
        for ch in text:
            name = {"_": "underscore", ".": "period", ":": "colon"}.get(ch, ch)
            code = self.d.keysym_to_keycode(XK.string_to_keysym(name))
            xtest.fake_input(self.d, X.KeyPress, code)
            xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()
        time.sleep(0.05)

    def close(self, win):
        """Asks the window to close, as a window manager's close button does."""
        w = self.d.create_resource_object("window", win)
        ev = xevent.ClientMessage(window=w, client_type=self.atom_protocols,
                                  data=(32, [self.atom_delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=0)
        self.d.sync()

    def ping(self, win, timeout=2.0):
        """Round trip of _NET_WM_PING through the window's UI thread, in seconds (None on timeout)."""
        self._seq += 1
        seq = self._seq
        w = self.d.create_resource_object("window", win)
        ev = xevent.ClientMessage(window=w, client_type=self.atom_protocols,
                                  data=(32, [self.atom_ping, seq, win, 0, 0]))
        t0 = time.time()
        w.send_event(ev, event_mask=0)
        self.d.sync()
        end = t0 + timeout
        with self.cond:
            while seq not in self.pongs:
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.pongs.pop(seq) - t0


# ---------------------------------------------------------------- the demo servers


class DemoEnv:
    """Xvfb, quor-devserver, Kamailio and the SIPp outside world (with short waits) on loopback."""

    def __init__(self, build, work, data_file=None):
        self.build, self.work = build, work
        os.makedirs(work, exist_ok=True)
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.procs = []
        self.http_port = pick_port(18180, "tcp")
        global LISTENER_REFERER
        LISTENER_REFERER = f"http://127.0.0.1:{self.http_port}/crm/index.html"
        self.sip_port = pick_port(15160, "udp")
        self.outside_port = pick_port(15170, "udp")
        self.rtp_port = pick_port(16170, "udp", 4)
        self.kamailio = None
        self.data_file = data_file

    def _spawn(self, args, name, **kw):
        out = open(os.path.join(self.logs, name + ".log"), "ab")
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, **kw)
        self.procs.append(proc)
        return proc

    def start(self):
        n = 120
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        self.display = f":{n}"
        self._spawn(["Xvfb", self.display, "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], "xvfb")
        if not wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}"), 10):
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.2)
        self.x = XWatch(self.display)

        args = [os.path.join(self.build, "devserver", "quor-devserver"), "--host", "127.0.0.1", "--port",
                str(self.http_port), "--project", "crm", "--www", os.path.join(ROOT, "devserver", "www")]
        if self.data_file:
            args += ["--data", self.data_file]
        self.devserver = self._spawn(args, "devserver")
        if not wait_for(lambda: not port_free(self.http_port, "tcp"), 10):
            raise RuntimeError("quor-devserver did not start")

        self.start_kamailio()
        scen = os.path.join(self.work, "outside_world.xml")
        text = open(os.path.join(ROOT, "deploy", "sipp", "outside_world.xml")).read()
        # Short waits: busy answers at once, rings last 0.3 s and 1 s, an answered call talks 0.5 s.
        text = (text.replace('milliseconds="800"', 'milliseconds="5"')
                .replace('timeout="3000"', 'timeout="300"')
                .replace('timeout="12000"', 'timeout="1000"')
                .replace('timeout="25000"', 'timeout="500"')
                .replace('milliseconds="2000"', 'milliseconds="200"'))
        open(scen, "w").write(text)
        self._spawn(["sipp", "-sf", scen, "-i", "127.0.0.1", "-p", str(self.outside_port), "-mi", "127.0.0.1",
                     "-mp", str(self.rtp_port), "-rtp_echo", "-nostdin", "-trace_err", "-error_file",
                     os.path.join(self.logs, "outside-errors.log")], "outside")
        if not wait_for(lambda: not port_free(self.outside_port, "udp"), 10):
            raise RuntimeError("SIPp outside world did not start")

    def start_kamailio(self):
        if self.kamailio:
            children = descendants(self.kamailio.pid)
            stop_process(self.kamailio)
            self.procs.remove(self.kamailio)
            # Its worker processes may outlive the main one for a moment; none may keep the port.
            if not wait_for(lambda: port_free(self.sip_port, "udp"), 5, 0.05):
                for pid in children:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                wait_for(lambda: port_free(self.sip_port, "udp"), 5, 0.05)
            self.kamailio = None
        rundir = os.path.join(self.work, "kamailio")
        os.makedirs(rundir, exist_ok=True)
        for _ in range(3):
            self.kamailio = self._spawn(
                ["kamailio", "-DD", "-E", "-f", os.path.join(ROOT, "deploy", "kamailio.cfg"), "-P",
                 os.path.join(rundir, "kamailio.pid"), "-Y", rundir, "-w", rundir, "-m", "64", "-M", "8", "-A",
                 f"SIP_LISTEN=udp:127.0.0.1:{self.sip_port}", "-A",
                 f'OUTSIDE_WORLD="sip:127.0.0.1:{self.outside_port}"'], "kamailio")
            if wait_for(lambda: self.kamailio.poll() is None and not port_free(self.sip_port, "udp"), 10):
                time.sleep(0.3)
                if self.kamailio.poll() is None:
                    return
            stop_process(self.kamailio)
            self.procs.remove(self.kamailio)
            time.sleep(1)
        raise RuntimeError("Kamailio did not start")

    def call_agent(self, extension, caller="13800138000", ring_ms=1500, talk_ms=500, wait=False):
        """A SIPp customer calls the extension; it gives up after ring_ms of ringing."""
        scen = os.path.join(self.work, f"call_agent_{ring_ms}_{talk_ms}.xml")
        if not os.path.exists(scen):
            text = open(os.path.join(ROOT, "deploy", "sipp", "call_agent.xml")).read()
            text = (text.replace('timeout="45000"', f'timeout="{ring_ms}"')
                    .replace('timeout="60000"', f'timeout="{talk_ms}"')
                    .replace('milliseconds="1000"', 'milliseconds="100"'))
            open(scen, "w").write(text)
        port = pick_port(15300, "udp")
        mport = pick_port(16300, "udp", 4)
        proc = subprocess.Popen(["sipp", f"127.0.0.1:{self.sip_port}", "-sf", scen, "-i", "127.0.0.1", "-p",
                                 str(port), "-s", extension, "-key", "caller", caller, "-mi", "127.0.0.1", "-mp",
                                 str(mport), "-rtp_echo", "-m", "1", "-nostdin"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.local_port = port
        _taken.discard(port)
        _taken.discard(mport)
        if wait:
            proc.wait(60)
        return proc

    def stop(self):
        for proc in reversed(self.procs):
            stop_process(proc)


# ---------------------------------------------------------------- quor


class Quor:
    """One run of quor in its own working folder (ini, sounds, logo, database, caches)."""

    def __init__(self, env, name, options=None, devtools_port=None, extra_env=None):
        self.env = env
        self.dir = os.path.join(env.work, name)
        self.options = options or {}
        self.devtools_port = devtools_port
        self.extra_env = extra_env or {}
        self.proc = None
        # A wrapper such as a profiler, put in front of the program.
        self.prefix = []
        os.makedirs(os.path.join(self.dir, "db"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "wav"), exist_ok=True)
        for w in os.listdir(os.path.join(env.build, "wav")):
            shutil.copy(os.path.join(env.build, "wav", w), os.path.join(self.dir, "wav", w))
        if os.path.exists(os.path.join(env.build, "logo.png")):
            shutil.copy(os.path.join(env.build, "logo.png"), self.dir)
        with open(os.path.join(self.dir, "quor.ini"), "w") as f:
            f.write(f"""[base]
porject=crm
defaultHttpType=http
defaultHost=127.0.0.1
defaultPort={env.http_port}
defaultSipHost=127.0.0.1
defaultSipPort={env.sip_port}
webSystemUrl=http://{{host}}:{{port}}/{{project}}/index.html?token={{token}}&listenPort={{httpListenPort}}
bombScreenUrl=http://{{host}}:{{port}}/{{project}}/customer/customer/bomb_screen.html?phone={{phone}}&token={{token}}
signKey=Qu0rS1gnKey
""")

    def set_options(self, options):
        """Writes the agent's options into the local database (quor reads them at login)."""
        import sqlite3
        path = os.path.join(self.dir, "db", "data.db")
        if not os.path.exists(path):
            return False
        con = sqlite3.connect(path)
        try:
            for key, value in options.items():
                con.execute("update user_options set value = ? where loginId = '1001' and key = ?", (value, key))
            con.commit()
        finally:
            con.close()
        return True

    def start(self):
        environ = dict(os.environ)
        home = os.path.join(self.dir, "home")
        tmp = os.path.join(self.dir, "tmp")
        xdg = os.path.join(self.dir, "xdg")
        for p in (home, tmp, xdg):
            os.makedirs(p, exist_ok=True)
        os.chmod(xdg, 0o700)
        environ.update({"DISPLAY": self.env.display, "HOME": home, "TMPDIR": tmp, "XDG_RUNTIME_DIR": xdg,
                        "QTWEBENGINE_DISABLE_SANDBOX": "1"})
        environ.pop("QT_QPA_PLATFORM", None)
        if self.devtools_port:
            environ["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{self.devtools_port}"
        environ.update(self.extra_env)
        self.log = open(os.path.join(self.dir, "quor.log"), "ab")
        self.t_start = time.time()
        self.proc = subprocess.Popen(self.prefix + [os.path.join(self.env.build, "quor")], cwd=self.dir, env=environ,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        ev = self.env.x.wait_map("呼叫中心 - 登录", self.t_start, 30)
        if not ev:
            raise RuntimeError("the login window did not appear; see " + self.dir + "/quor.log")
        self.login_window = ev[2]
        self.t_login_shown = ev[0]
        return ev[0] - self.t_start

    def login(self):
        """Types the demo agent's login and presses Enter; returns the time of the Enter key."""
        x = self.env.x
        time.sleep(0.3)
        x.focus(self.login_window)
        x.click(self.login_window, 200, 248)
        x.type("1001")
        x.click(self.login_window, 200, 289)
        x.type("1001pass")
        time.sleep(0.1)
        t = time.time()
        x.key("Return")
        return t

    def wait_main(self, since, timeout=20):
        ev = self.env.x.wait_map("呼叫中心客户端", since, timeout)
        if not ev:
            raise RuntimeError("the softphone window did not appear; see " + self.dir + "/quor.log")
        self.main_window = ev[2]
        return ev

    def listener_port(self):
        ports = wait_for(lambda: [p for p in listening_tcp_ports(self.proc.pid) if 12000 <= p <= 32000], 10, 0.05)
        if not ports:
            raise RuntimeError("no local listener")
        return ports[0]

    def sip_port(self):
        ports = wait_for(lambda: udp_ports(self.proc.pid), 10, 0.05)
        return ports[0] if ports else None

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        if self.proc:
            stop_process(self.proc, signal.SIGTERM, 8)
            self.proc = None


# The listener acts only for the centre's own pages: requests name the demo server's page as their referrer.
LISTENER_REFERER = None


def http_get(port, path, timeout=5):
    referer = f"Referer: {LISTENER_REFERER}\r\n" if LISTENER_REFERER else ""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{referer}Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def stats(values):
    v = sorted(values)
    if not v:
        return None
    n = len(v)
    med = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return {"median": med, "min": v[0], "max": v[-1], "n": n}


def save_json(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f, indent=1, ensure_ascii=False)


# ---------------------------------------------------------------- peers


class Baresip:
    """baresip registered as an extension, driven through its ctrl_tcp command interface."""

    def __init__(self, env, extension="8002", sound_env=None, answermode="manual"):
        """sound_env: the environment of a PulseAudio server whose default devices the calls use (through
        ALSA's pulse device: Debian's baresip has no PulseAudio module); without it, calls have no sound."""
        self.env = env
        self.sound_env = sound_env
        self.dir = os.path.join(env.work, "baresip-sound" if sound_env else "baresip")
        os.makedirs(self.dir, exist_ok=True)
        self.sip_port = pick_port(15190, "udp")
        self.ctrl_port = pick_port(15200, "tcp")
        devices = ("""audio_player alsa,pulse
audio_source alsa,pulse
audio_alert alsa,pulse
module alsa.so
""" if sound_env else """audio_player ausine,nothing
audio_source ausine,nothing
audio_alert ausine,nothing
module ausine.so
""")
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(f"""poll_method epoll
sip_listen 127.0.0.1:{self.sip_port}
sip_trans_def udp
module_path /usr/lib/baresip/modules
module g711.so
{devices}module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{self.ctrl_port}
net_interface 127.0.0.1
""")
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(f"<sip:{extension}@127.0.0.1:{env.sip_port}>;auth_pass={extension}pass;regint=3600;"
                    f"audio_codecs=PCMU,PCMA;answermode={answermode}\n")
        self.proc = None

    def start(self):
        out = open(os.path.join(self.env.logs, "baresip.log"), "ab")
        self.proc = subprocess.Popen(["baresip", "-f", self.dir], stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, cwd=self.dir,
                                     env=dict(os.environ, **(self.sound_env or {})))
        if not wait_for(lambda: not port_free(self.ctrl_port, "tcp"), 10):
            raise RuntimeError("baresip did not start; see logs/baresip.log")
        self.ctrl = socket.create_connection(("127.0.0.1", self.ctrl_port))
        self.ctrl.settimeout(2)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while self.ctrl.recv(65536):
                pass
        except OSError:
            pass

    def command(self, command, params=""):
        body = json.dumps({"command": command, "params": params, "token": "b"}).encode()
        self.ctrl.sendall(str(len(body)).encode() + b":" + body + b",")

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        stop_process(self.proc)


class LinphoneDesktop:
    """linphone-desktop (Qt 5, QML) registered as an extension under the benchmarks' display."""

    def __init__(self, env, extension="8003"):
        self.env = env
        self.dir = os.path.join(env.work, "linphone")
        self.home = os.path.join(self.dir, "home")
        cfg = os.path.join(self.home, ".config", "linphone")
        os.makedirs(cfg, exist_ok=True)
        self.sip_port = pick_port(15210, "udp")
        with open(os.path.join(cfg, "linphonerc"), "w") as f:
            f.write(f"""[sip]
sip_port={self.sip_port}
default_proxy=0
register_only_when_network_is_up=0

[net]
firewall_policy=0

[proxy_0]
reg_proxy=<sip:127.0.0.1:{env.sip_port};transport=udp>
reg_identity=sip:{extension}@127.0.0.1
reg_expires=3600
reg_sendregister=1
publish=0
dial_escape_plus=0

[auth_info_0]
username={extension}
passwd={extension}pass
realm=quor.demo
domain=127.0.0.1

[ui]
exit_on_close=0
""")
        self.proc = None

    def start(self):
        environ = dict(os.environ)
        xdg = os.path.join(self.dir, "xdg")
        os.makedirs(xdg, exist_ok=True)
        os.chmod(xdg, 0o700)
        environ.update({"DISPLAY": self.env.display, "HOME": self.home, "XDG_RUNTIME_DIR": xdg,
                        "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                        "QT_QUICK_BACKEND": "software", "LIBGL_ALWAYS_SOFTWARE": "1"})
        environ.pop("QT_QPA_PLATFORM", None)
        out = open(os.path.join(self.env.logs, "linphone.log"), "ab")
        # In a session of its own: stopping it stops its D-Bus daemon too.
        self.proc = subprocess.Popen(["dbus-run-session", "--", "linphone"], stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, cwd=self.dir, env=environ, start_new_session=True)

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        stop_process(self.proc)
