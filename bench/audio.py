"""Call audio: voice latency each way and continuity, for quor and for baresip as the agent's phone.

The agent's sound devices are those of a private PulseAudio server: a null sink "Headset" (what the agent
hears is read back from its monitor) and a microphone "HeadsetMic", a remap of the monitor of a second null
sink "MicFeed" into which the benchmark speaks. The customer is a SIPp call through Kamailio whose SDP points
at an RTP endpoint of this process: it sends PCMU packets of a 1 kHz tone and decodes what arrives.

Times are CLOCK_MONOTONIC. The customer stamps each packet it sends, and the kernel stamps each packet it
receives. What the agent hears is read back from the Headset sink's monitor, what the agent says from the
HeadsetMic source the phone records; a sample read back is placed by its index on a clock fitted to the reads
(read time minus the stream's latency, the earliest fit of the reads that follow it). The floor checks that
clock against an independent one: a tone written into MicFeed, placed by its write time plus the playback
latency, and found on HeadsetMic; the two should agree.
"""
import bisect
import ctypes
import math
import os
import random
import socket
import struct
import subprocess
import threading
import time
from array import array

from benchlib import ROOT, _taken, log, pick_port, stop_process, wait_for

RATE = 8000
BLOCK = 40                      # 5 ms: the unit of tone detection
CUSTOMER_TONE = 1000.0          # what the customer says, heard at the headset
AGENT_TONE = 440.0              # what the agent says into the microphone
GAP_MS = 40


# ---------------------------------------------------------------- the sound server


class PulseServer:
    """A private PulseAudio server with the agent's headset (two null sinks and a remapped source)."""

    def __init__(self, work, logs):
        self.dir = os.path.join(work, "pulse")
        self.logs = logs
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.socket = os.path.join(self.dir, "native")
        self.server = "unix:" + self.socket
        self.proc = None

    def env(self):
        return {"PULSE_SERVER": self.server}

    def start(self):
        cfg = os.path.join(self.dir, "default.pa")
        with open(cfg, "w") as f:
            f.write(f"""load-module module-native-protocol-unix auth-anonymous=1 socket={self.socket}
load-module module-null-sink sink_name=Headset sink_properties=device.description=Headset
load-module module-null-sink sink_name=MicFeed sink_properties=device.description=MicFeed
load-module module-remap-source master=MicFeed.monitor source_name=HeadsetMic source_properties=device.description=HeadsetMic
set-default-sink Headset
set-default-source HeadsetMic
""")
        environ = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir)
        out = open(os.path.join(self.logs, "pulseaudio.log"), "ab")
        self.proc = subprocess.Popen(["pulseaudio", "-n", "-F", cfg, "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--disallow-exit=yes"], env=environ,
                                     stdout=out, stderr=subprocess.STDOUT, cwd=self.dir)
        if not wait_for(lambda: self.proc.poll() is None and os.path.exists(self.socket), 15, 0.05):
            raise RuntimeError("PulseAudio did not start; see logs/pulseaudio.log")
        # The socket appears before the modules after it are loaded.
        if not wait_for(self._ready, 10, 0.1):
            raise RuntimeError("PulseAudio has no Headset/HeadsetMic; see logs/pulseaudio.log")

    def _ready(self):
        out = subprocess.run(["pactl", "list", "short", "sources"], env=dict(os.environ, **self.env()),
                             capture_output=True, text=True).stdout
        return "HeadsetMic" in out and "Headset.monitor" in out

    def stop(self):
        stop_process(self.proc)


class _Spec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _Attr(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


def realtime(on=True, thread=0):
    """Puts the calling thread before the programs measured (SCHED_FIFO, below the sound server's own): the
    far end and the headset stand for other machines, so the load of this one must not show as their stalls.
    Every thread of the harness asks for it (they share Python's lock, so one left behind holds up the
    others); threads and programs started from them get the normal policy. Without the right, nothing."""
    try:
        if on:
            os.sched_setscheduler(thread, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(3))
        else:
            os.sched_setscheduler(thread, os.SCHED_OTHER, os.sched_param(0))
    except (OSError, AttributeError):
        pass


_pa = None


def _lib():
    global _pa
    if _pa is None:
        _pa = ctypes.CDLL("libpulse-simple.so.0")
        _pa.pa_simple_new.restype = ctypes.c_void_p
        _pa.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.POINTER(_Spec), ctypes.c_void_p,
                                      ctypes.POINTER(_Attr), ctypes.POINTER(ctypes.c_int)]
        for name in ("pa_simple_read", "pa_simple_write"):
            getattr(_pa, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                           ctypes.POINTER(ctypes.c_int)]
        _pa.pa_simple_get_latency.restype = ctypes.c_uint64
        _pa.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        _pa.pa_simple_free.argtypes = [ctypes.c_void_p]
    return _pa


class _Stream:
    """A pa_simple stream of 16-bit mono at 8 kHz (playback 1, record 2), with small buffers."""

    def __init__(self, server, direction, device, name, buffer_ms):
        nbytes = int(RATE * buffer_ms / 1000) * 2
        none = 0xFFFFFFFF
        attr = _Attr(none, nbytes if direction == 1 else none, none, none, nbytes if direction == 2 else none)
        err = ctypes.c_int(0)
        self.lib = _lib()
        self.s = self.lib.pa_simple_new(server.encode(), b"quor-bench", direction, device.encode(), name.encode(),
                                        ctypes.byref(_Spec(3, RATE, 1)), None, ctypes.byref(attr),
                                        ctypes.byref(err))
        if not self.s:
            raise RuntimeError(f"PulseAudio stream on {device}: error {err.value}")

    def latency(self):
        err = ctypes.c_int(0)
        return self.lib.pa_simple_get_latency(self.s, ctypes.byref(err)) / 1e6

    def read(self, buf):
        err = ctypes.c_int(0)
        if self.lib.pa_simple_read(self.s, buf, len(buf), ctypes.byref(err)) < 0:
            raise OSError(f"PulseAudio read: error {err.value}")

    def write(self, data):
        err = ctypes.c_int(0)
        if self.lib.pa_simple_write(self.s, data, len(data), ctypes.byref(err)) < 0:
            raise OSError(f"PulseAudio write: error {err.value}")

    def close(self):
        if self.s:
            self.lib.pa_simple_free(self.s)
            self.s = None


class Recorder:
    """What a source carries (a sink's monitor, the microphone), with the time of each sample."""

    def __init__(self, server, device="Headset.monitor"):
        self.stream = _Stream(server.server, 2, device, "listen", 5)
        self.samples = array("h")
        self.ends = []              # per read: the index after its last sample
        self.fits = []              # per read: the time of sample 0 it implies
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        realtime()
        buf = ctypes.create_string_buffer(BLOCK * 2)
        while self.running:
            try:
                self.stream.read(buf)
            except OSError:
                return
            t = time.monotonic()
            lat = self.stream.latency()
            with self.lock:
                self.samples.frombytes(buf.raw)
                end = len(self.samples)
                # The last sample read entered the source lat before now; reads late only make t larger.
                self.ends.append(end)
                self.fits.append(t - lat - end / RATE)

    def index(self):
        with self.lock:
            return len(self.samples)

    def time_of(self, index):
        """Time a sample entered the sink, from the reads that returned it or followed within 0.25 s: the
        earliest of their fits (a read can only be late). Only near reads: the stream may skip samples (at its
        start, or when the server falls behind), which shifts the fit."""
        with self.lock:
            near = self.fits[bisect.bisect_right(self.ends, index):bisect.bisect_right(self.ends, index + RATE // 4)]
        return min(near) + index / RATE

    def settle(self, timeout=10):
        """Waits until the stream runs with a small latency (it starts with a large one)."""
        return wait_for(lambda: self.fits and self.stream.latency() < 0.02 and self.index() > RATE, timeout, 0.05)

    def index_at(self, t):
        with self.lock:
            fits = self.fits[-200:]
        return max(0, int((t - min(fits)) * RATE))

    def slice(self, start, end=None):
        with self.lock:
            return self.samples[start:end]

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.stream.close()


class Speaker:
    """Writes into a sink without a break: silence, or a tone when asked; knows when each tone starts to play.
    A tone starts at a random sample within 20 ms, so that it falls anywhere in the phone's audio frames.
    In the calls its buffer is large (200 ms) so that it never runs dry: they take the tone's start from what
    the phone records, not from this stamp."""

    def __init__(self, server, device="MicFeed", buffer_ms=200):
        self.stream = _Stream(server.server, 1, device, "speak", buffer_ms)
        self.lock = threading.Lock()
        self.queue = []             # (frequency, seconds) to play next
        self.onsets = []            # (frequency, time its first sample plays)
        self.stalls = 0             # writes late enough for the buffer to run nearly dry (the harness's own)
        self.written = 0            # samples written so far
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def say(self, freq, seconds):
        with self.lock:
            self.queue.append((freq, seconds))

    def _loop(self):
        realtime()
        freq, lead, left, k = None, 0, 0, 0   # the tone being said: silence before it, samples left, next
        start = None                # (frequency, index of the tone's first sample) until its time is known
        last = 0.0
        while self.running:
            if left <= 0:
                with self.lock:
                    item = self.queue.pop(0) if self.queue else None
                if item:
                    freq, left, k = item[0], int(item[1] * RATE), 0
                    lead = random.randrange(160)
                    start = (freq, self.written + lead)
            data = array("h", [0] * BLOCK)
            if left > 0:
                step = 2 * math.pi * freq / RATE
                for i in range(min(lead, BLOCK), min(BLOCK, lead + left)):
                    data[i] = int(0.3 * 32767 * math.sin(step * k))
                    k += 1
                left -= max(0, min(BLOCK, lead + left) - min(lead, BLOCK))
                lead = max(0, lead - BLOCK)
            try:
                self.stream.write(data.tobytes())
            except OSError:
                return
            now = time.monotonic()
            if self.written > RATE and now - last > 0.15:
                self.stalls += 1
            last = now
            self.written += BLOCK
            if start and start[1] < self.written:
                # The latency runs to the last sample written.
                t = time.monotonic() + self.stream.latency() - (self.written - start[1]) / RATE
                with self.lock:
                    self.onsets.append((start[0], t))
                start = None

    def settle(self, timeout=10):
        """Waits until the stream runs (its first write waits for the sink to start)."""
        return wait_for(lambda: self.written > RATE, timeout, 0.05)

    def wait_onset(self, count, timeout=5):
        return wait_for(lambda: len(self.onsets) >= count and self.onsets[count - 1], timeout)

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.stream.close()


# ---------------------------------------------------------------- tones


def tone_in(x, start, n, freq):
    """Goertzel: (share of the block's energy at freq, 1 for a pure tone; the block's RMS)."""
    coef = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    energy = 0
    for i in range(start, start + n):
        v = x[i]
        s1, s2 = v + coef * s1 - s2, s1
        energy += v * v
    if not energy:
        return 0.0, 0.0
    power = s1 * s1 + s2 * s2 - coef * s1 * s2
    return power / (n / 2 * energy), math.sqrt(energy / n)


MIN_RMS = 100                   # about -50 dBFS


def present(x, freq, block=BLOCK):
    """Per block of x: whether the tone is there (most of the energy at its frequency, above the floor)."""
    out = []
    for b in range(len(x) // block):
        share, rms = tone_in(x, b * block, block, freq)
        out.append(share > 0.5 and rms > MIN_RMS)
    return out


def onset(x, freq, block=BLOCK):
    """Index of the first sample of the tone in x (three blocks in a row hold it), or None."""
    p = present(x, freq, block)
    for b in range(len(p) - 2):
        if p[b] and p[b + 1] and p[b + 2]:
            peak = max(abs(v) for v in x[b * block:(b + 3) * block])
            for i in range(max(0, (b - 1) * block), (b + 1) * block):
                if abs(x[i]) >= 0.3 * peak:
                    return i
            return b * block
    return None


def gaps(x, freq):
    """Breaks in a tone, in ms, between its first and last blocks, and the seconds from first to last."""
    p = present(x, freq)
    if True not in p:
        return None, 0.0
    first = p.index(True)
    last = len(p) - 1 - p[::-1].index(True)
    out, run = [], 0
    for v in p[first:last + 1]:
        if v:
            if run:
                out.append(run * BLOCK * 1000 / RATE)
            run = 0
        else:
            run += 1
    return out, (last + 1 - first) * BLOCK / RATE


def _ulaw_decode(b):
    b = ~b & 0xFF
    mag = (((b & 0x0F) << 3) + 0x84) << ((b >> 4) & 7)
    return (0x84 - mag) if b & 0x80 else (mag - 0x84)


ULAW = [_ulaw_decode(b) for b in range(256)]


def ulaw_encode(s):
    sign = 0x80 if s < 0 else 0
    s = min(abs(s), 32635) + 0x84
    exp = 7
    while exp and not s & (0x4000 >> (7 - exp)):
        exp -= 1
    return ~(sign | exp << 4 | (s >> (exp + 3)) & 0x0F) & 0xFF


# ---------------------------------------------------------------- the customer


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class Customer:
    """The far end's RTP: sends 20 ms PCMU packets (silence, or the 1 kHz tone when asked) to where the phone's
    RTP comes from, and keeps what arrives with its kernel receive time."""

    def __init__(self):
        self.port = pick_port(17000, "udp", 2)
        while not _port_pair_free(self.port):
            self.port = pick_port(self.port + 2, "udp", 2)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", self.port + 1))
        self.peer = None
        self.t_up = None
        self.arrived = []           # (time, seq, payload type, payload)
        self.lost_by_phone = None   # cumulative loss of our stream, from the phone's RTCP reports
        self.ssrc = random.getrandbits(32)
        self.lock = threading.Lock()
        self.tone_packets = 0       # tone packets still to send
        self.tone_sent = []         # time the first packet of each tone was sent
        self.in_tone = False
        self.late = 0.0             # the most a packet left after its time (the harness's own stalls), s
        self.running = True
        tone = [int(0.3 * 32767 * math.sin(2 * math.pi * CUSTOMER_TONE * i / RATE)) for i in range(160)]
        self.tone_payload = bytes(ulaw_encode(v) for v in tone)
        self.silence_payload = bytes([0xFF]) * 160
        self.offset = time.time() - time.monotonic()
        for target in (self._receive, self._receive_rtcp, self._send):
            threading.Thread(target=target, daemon=True).start()

    def _receive(self):
        realtime()
        self.sock.settimeout(0.5)
        while self.running:
            try:
                data, anc, _, addr = self.sock.recvmsg(2048, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            t = None
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    t = sec + nsec / 1e9 - self.offset
            if t is None:
                t = time.monotonic()
            if len(data) < 12 or data[0] >> 6 != 2:
                continue
            cc = data[0] & 0x0F
            pt = data[1] & 0x7F
            seq = struct.unpack(">H", data[2:4])[0]
            with self.lock:
                if self.peer is None:
                    self.peer, self.t_up = addr, t
                self.arrived.append((t, seq, pt, data[12 + 4 * cc:]))

    def _receive_rtcp(self):
        realtime()
        self.rtcp.settimeout(0.5)
        while self.running:
            try:
                data = self.rtcp.recv(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            at = 0
            while at + 8 <= len(data):
                count, pt = data[at] & 0x1F, data[at + 1]
                length = (struct.unpack(">H", data[at + 2:at + 4])[0] + 1) * 4
                blocks = at + (28 if pt == 200 else 8 if pt == 201 else length)
                for k in range(count if pt in (200, 201) else 0):
                    rb = data[blocks + 24 * k:blocks + 24 * (k + 1)]
                    if len(rb) == 24 and struct.unpack(">I", rb[:4])[0] == self.ssrc:
                        lost = int.from_bytes(rb[5:8], "big", signed=True)
                        self.lost_by_phone = lost
                at += length

    def _send(self):
        realtime()
        if not wait_for(lambda: self.peer or not self.running, 30, 0.002) or not self.running:
            return
        seq, ts = random.getrandbits(16), random.getrandbits(32)
        start = time.monotonic()
        n = 0
        while self.running:
            delay = start + n * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                self.late = max(self.late, -delay)
            with self.lock:
                tone = self.tone_packets > 0
                first = tone and not self.in_tone
                self.in_tone = tone
                if tone:
                    self.tone_packets -= 1
            head = struct.pack(">BBHII", 0x80, (0x80 if n == 0 else 0), seq & 0xFFFF, ts & 0xFFFFFFFF, self.ssrc)
            try:
                self.sock.sendto(head + (self.tone_payload if tone else self.silence_payload), self.peer)
            except OSError:
                pass
            t = time.monotonic()
            if first:
                self.tone_sent.append(t)
            seq, ts, n = seq + 1, ts + 160, n + 1

    def say(self, seconds):
        with self.lock:
            self.tone_packets = int(seconds / 0.02)

    def wait_up(self, timeout):
        return wait_for(lambda: self.t_up, timeout, 0.005)

    def audio(self):
        """What arrived, decoded: (samples, the arrival time of the packet of each 160 samples)."""
        with self.lock:
            packets = list(self.arrived)
        x = array("h")
        times = []
        for t, _, pt, payload in packets:
            if pt != 0:
                continue
            x.extend(ULAW[b] for b in payload)
            times.extend([t] * len(payload))
        return x, times

    def loss(self):
        """Packets of the phone's stream that never arrived (by sequence number)."""
        with self.lock:
            seqs = [s for _, s, pt, _ in self.arrived if pt == 0]
        if not seqs:
            return None
        ext, last, wraps = [], seqs[0], 0
        for s in seqs:
            if s < last and last - s > 30000:
                wraps += 1
            ext.append(s + (wraps << 16))
            last = s
        return (max(ext) - min(ext) + 1) - len(set(ext))

    def close(self):
        self.running = False
        self.sock.close()
        self.rtcp.close()
        _taken.discard(self.port)


def _port_pair_free(port):
    for p in (port, port + 1):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                return False
    return True


def call(env, extension, customer, talk_ms, caller="13900000000"):
    """SIPp calls the extension through Kamailio, its SDP pointing at the customer's RTP endpoint; it hangs up
    talk_ms after the answer."""
    scen = os.path.join(env.work, f"audio_call_{customer.port}_{talk_ms}.xml")
    text = open(os.path.join(ROOT, "deploy", "sipp", "call_agent.xml")).read()
    text = (text.replace("c=IN IP[media_ip_type] [media_ip]", "c=IN IP4 127.0.0.1")
            .replace("m=audio [media_port] RTP/AVP 0 8 101", f"m=audio {customer.port} RTP/AVP 0")
            .replace("      a=rtpmap:8 PCMA/8000\n", "")
            .replace("      a=rtpmap:101 telephone-event/8000\n", "")
            .replace("      a=fmtp:101 0-15\n", "")
            .replace('timeout="45000"', 'timeout="10000"')
            .replace('timeout="60000"', f'timeout="{talk_ms}"')
            .replace('milliseconds="1000"', 'milliseconds="100"'))
    with open(scen, "w") as f:
        f.write(text)
    port = pick_port(15400, "udp")
    mport = pick_port(16400, "udp", 4)
    proc = subprocess.Popen(["sipp", f"127.0.0.1:{env.sip_port}", "-sf", scen, "-i", "127.0.0.1", "-p", str(port),
                             "-s", extension, "-key", "caller", caller, "-mi", "127.0.0.1", "-mp", str(mport),
                             "-m", "1", "-nostdin"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _taken.discard(port)
    _taken.discard(mport)
    return proc


# ---------------------------------------------------------------- the measurements


def measure_floor(server, runs):
    """Mic -> monitor with no phone between: a tone into MicFeed, its start by the writer's stamp (write time
    plus the stream's latency) against its start found on HeadsetMic by the reader's stamp. The two stampings
    are independent; how far they disagree bounds the error of either. The first tone after the streams open
    is left out: the sink is still settling its latency then (a few hundred ms off)."""
    rec = Recorder(server, "HeadsetMic")
    spk = Speaker(server, buffer_ms=20)
    values = []
    try:
        rec.settle()
        spk.settle()
        for i in range(runs + 1):
            spk.say(AGENT_TONE, 0.3)
            t = spk.wait_onset(i + 1)
            if not t:
                continue
            time.sleep(0.6)
            start = rec.index_at(t[1] - 0.1)
            x = rec.slice(start)
            at = onset(x, AGENT_TONE)
            if at is not None and i:
                values.append((rec.time_of(start + at) - t[1]) * 1000)
            time.sleep(0.2)
    finally:
        spk.stop()
        rec.stop()
    return values


def snapshot(server, path):
    """The phone's streams as the sound server sees them (buffer sizes, latencies), for the logs."""
    with open(path, "w") as f:
        for what in ("sink-inputs", "source-outputs"):
            f.write(subprocess.run(["pactl", "list", what], env=dict(os.environ, **server.env()),
                                   capture_output=True, text=True).stdout)


def latency_calls(env, server, extension, calls, rec, mic, spk, label):
    """Calls with one tone each way; returns the latencies customer -> headset and agent -> customer in ms, the
    number of answered calls whose tone never reached the headset and the number of calls not answered."""
    down, up, silent, failed = [], [], 0, 0
    for i in range(calls):
        cust = Customer()
        proc = call(env, extension, cust, 3600, caller=f"1390000{i:04d}")
        try:
            if not cust.wait_up(15):
                failed += 1
                log(f"voice latency {label}: call {i + 1} not answered")
                continue
            time.sleep(1.0)
            cust.say(0.6)
            if i == 0:
                snapshot(server, os.path.join(env.logs, f"pulse-streams-{label}.txt"))
            time.sleep(1.2)
            spoken = len(spk.onsets)
            spk.say(AGENT_TONE, 0.6)
            time.sleep(1.0)
            sent = cust.tone_sent[0] if cust.tone_sent else None
            said = spk.wait_onset(spoken + 1)
            # Customer -> headset: from the send of the first tone packet to the tone at the headset.
            if sent:
                start = rec.index_at(sent - 0.05)
                x = rec.slice(start, start + RATE)
                at = onset(x, CUSTOMER_TONE)
                if at is None:
                    silent += 1
                else:
                    down.append((rec.time_of(start + at) - sent) * 1000)
            # Agent -> customer: from the tone's first sample in the microphone (as read back from the source the
            # phone records) to the packet carrying it.
            start = mic.index_at(said[1] - 0.2) if said else None
            at = onset(mic.slice(start, start + RATE), AGENT_TONE) if said else None
            if at is not None:
                t_mic = mic.time_of(start + at)
                x, times = cust.audio()
                first = next((k for k, t in enumerate(times) if t >= t_mic - 0.02), None)
                at = onset(x[first:], AGENT_TONE) if first is not None else None
                if at is not None:
                    up.append((times[first + at] - t_mic) * 1000)
        finally:
            proc.wait(30)
            cust.close()
        time.sleep(3.5)             # the agent's wrap-up after the call
    return down, up, silent, failed


def udp_drops():
    """Datagrams the kernel dropped for a full receive buffer, machine-wide (a receiver that fell behind)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def continuity_call(env, extension, seconds, rec, spk, label):
    """One call of the given length, both sides talking throughout (the customer's 1 kHz, the agent's 440 Hz)."""
    drops = udp_drops()
    cust = Customer()
    proc = call(env, extension, cust, int((seconds + 2) * 1000), caller="13900009999")
    out = {}
    try:
        if not cust.wait_up(15):
            log(f"continuity {label}: not answered")
            return None
        time.sleep(0.5)
        spoken = len(spk.onsets)
        stalls = spk.stalls
        cust.say(seconds)
        spk.say(AGENT_TONE, seconds)
        time.sleep(seconds + 0.5)
        if not cust.tone_sent:
            log(f"continuity {label}: the customer could not send")
            return None
        sent = cust.tone_sent[0]
        start = rec.index_at(sent - 0.05)
        end = rec.index_at(sent + seconds + 0.3)
        heard, heard_span = gaps(rec.slice(start, end), CUSTOMER_TONE)
        x, _ = cust.audio()
        said, said_span = gaps(x, AGENT_TONE) if len(spk.onsets) > spoken else (None, 0.0)
        out = {"headset gaps": heard, "customer gaps": said, "loss to customer": cust.loss(),
               "headset span": heard_span, "customer span": said_span, "sender late": cust.late,
               "microphone stalls": spk.stalls - stalls}
        # The phone reports every few seconds: take the last report before the hang-up.
        wait_for(lambda: proc.poll() is not None, seconds + 10, 0.1)
        out["loss to phone"] = cust.lost_by_phone
        out["kernel drops"] = udp_drops() - drops
    finally:
        proc.wait(30)
        cust.close()
    time.sleep(3.5)
    return out


# ---------------------------------------------------------------- the run


def _phone(env, name, server):
    if name == "quor":
        from bench import POP_OFF, signed_in
        q = signed_in(env, "sound", dict(POP_OFF, **{"base.auto.answer": "1"}), extra_env=server.env())
        return q, "8001"
    from benchlib import Baresip
    b = Baresip(env, sound_env=server.env(), answermode="auto")
    b.start()
    time.sleep(1.0)
    return b, "8002"


def run(env, only, calls, seconds, notes, record, phones=("baresip", "quor")):
    """8: voice latency each way over calls calls; 9: continuity over one call of the given seconds."""
    server = PulseServer(env.work, env.logs)
    server.start()
    rec = mic = spk = None
    found = {}
    # This thread and those already running (the X display's watcher).
    others = [t.native_id for t in threading.enumerate()]
    for tid in others:
        realtime(True, tid)
    try:
        floor = measure_floor(server, 10)
        rec = Recorder(server)
        mic = Recorder(server, "HeadsetMic")
        spk = Speaker(server)
        for part in (rec, mic, spk):
            part.settle()
        for name in phones:
            env.start_kamailio()
            phone = None
            # One phone failing leaves the other's figures.
            try:
                phone, extension = _phone(env, name, server)
                if "8" in only:
                    found[name, 8] = latency_calls(env, server, extension, calls, rec, mic, spk, name)
                if "9" in only:
                    found[name, 9] = continuity_call(env, extension, seconds, rec, spk, name)
            except Exception as e:  # noqa: BLE001
                log(f"voice {name}: {e!r}")
                notes.append(f"8/9 {name}: stopped by {e!r}")
            finally:
                if phone:
                    phone.stop()
    finally:
        for tid in others:
            realtime(False, tid)
        for part in (spk, mic, rec):
            if part:
                part.stop()
        server.stop()

    record("8 harness check, no phone: a tone's start written into the microphone vs read back from it", floor)
    goal_latency = "within 1.2x of baresip, < 60 ms"
    for name in ("quor", "baresip"):
        label = "quor" if name == "quor" else "peer baresip"
        if (name, 8) in found:
            down, up, silent, failed = found[name, 8]
            none = "no audio" if silent and not down else None
            goal = goal_latency if name == "quor" else None
            record(f"8 voice latency {label}: customer -> headset", down, goal=goal, note=none)
            record(f"8 voice latency {label}: microphone -> customer", up, goal=goal,
                   note="no audio" if not up else None)
            if silent or failed:
                notes.append(f"8 {name}: of {calls} calls {failed} not answered, {silent} without the customer's "
                             "tone at the headset")
            if not up and calls > failed:
                notes.append(f"8 {name}: the microphone's tone never reached the customer")
        if (name, 9) in found:
            out = found[name, 9]
            goal = "0 gaps > 40 ms, loss 0" if name == "quor" else None
            if out is None:
                notes.append(f"9 {name}: the continuity call was not answered")
                continue
            heard, said = out["headset gaps"], out["customer gaps"]
            record(f"9 continuity {label} ({seconds} s call): gaps > {GAP_MS} ms in the customer's tone at the "
                   "headset", [sum(g > GAP_MS for g in heard)] if heard is not None else [], "", goal,
                   note="no audio" if heard is None else None)
            record(f"9 continuity {label}: breaks of any length (from 5 ms) at the headset",
                   [len(heard)] if heard is not None else [], "", note="no audio" if heard is None else None)
            record(f"9 continuity {label}: longest break at the headset", [max(heard, default=0.0)]
                   if heard is not None else [], note="no audio" if heard is None else None)
            record(f"9 continuity {label}: gaps > {GAP_MS} ms in the agent's tone at the customer",
                   [sum(g > GAP_MS for g in said)] if said is not None else [], "",
                   note="no audio" if said is None else None)
            loss = out["loss to customer"]
            record(f"9 continuity {label}: RTP packets lost, phone -> customer", [loss] if loss is not None else [],
                   "", goal, note="no RTP" if loss is None else None)
            loss = out["loss to phone"]
            record(f"9 continuity {label}: RTP packets lost, customer -> phone (the phone's RTCP)",
                   [loss] if loss is not None else [], "", goal, note="no RTCP report" if loss is None else None)
            if out["kernel drops"]:
                notes.append(f"9 {name}: the kernel dropped {out['kernel drops']} UDP datagrams for a full receive "
                             "buffer during the call (counted machine-wide)")
            if out["sender late"] > 0.03 or out["microphone stalls"]:
                notes.append(f"9 {name}: the harness itself stalled (the customer's RTP up to "
                             f"{out['sender late'] * 1000:.0f} ms late, {out['microphone stalls']} possible breaks "
                             "in the microphone feed): breaks may be its own")
            for side, span in (("headset", out["headset span"]), ("customer", out["customer span"])):
                if 0 < span < 0.9 * seconds:
                    notes.append(f"9 {name}: the tone at the {side} lasted {span:.1f} s of {seconds} s")
