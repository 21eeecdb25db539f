"""The campaign soak: a big auto-dial task against the SIPp outside world, watched on the wire."""
import json
import os
import struct
import subprocess
import threading
import time
import urllib.parse

from benchlib import descendants, http_get, log, memory_kb, stop_process

TASK_ID = "500"


def phone_of(i):
    # By the last digit the outside world answers (1), is busy (4) or rings until cancelled (9).
    kind = i % 10
    last = "1" if kind < 2 else "4" if kind < 7 else "9"
    return f"139{i:07d}{last}"


def write_data(build, path, count):
    dump = subprocess.run([os.path.join(build, "devserver", "quor-devserver"), "--dump-data"], capture_output=True,
                          text=True, check=True).stdout
    data = json.loads(dump)
    for agent in data["agents"]:
        agent["arrangeSeconds"] = 3
    # No reminder windows in the middle of the measurements.
    data["reminders"] = []
    data["tasks"].append({"id": TASK_ID, "name": "soak",
                          "records": [{"id": str(50000 + i), "phones": phone_of(i)} for i in range(count)]})
    with open(path, "w") as f:
        json.dump(data, f, ensure_ascii=False)


class LiveCapture:
    """tcpdump on lo streamed into this process: the task reports and number checks as they happen."""

    def __init__(self, http_port):
        self.http_port = http_port
        self.reports = []          # (time, detailId, status), when the server answered
        self.checks = []           # phones sent to the number check
        self.pending = {}
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-n", "-s", "0", "-w", "-",
                                      f"tcp port {http_port}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.proc.stdout.read(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def _read(self):
        head = self._exact(24)
        if not head:
            return
        while True:
            rec = self._exact(16)
            if not rec:
                return
            sec, usec, incl, _ = struct.unpack("<IIII", rec)
            frame = self._exact(incl)
            if frame is None:
                return
            ts = sec + usec / 1e6
            ip = frame[14:]
            if len(ip) < 40 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            tcp = ip[ihl:]
            sport, dport = struct.unpack(">HH", tcp[:4])
            payload = tcp[(tcp[12] >> 4) * 4:]
            if not payload:
                continue
            if dport == self.http_port:
                text = payload.decode("latin-1")
                key = sport
                with self.lock:
                    self.pending[key] = self.pending.get(key, "") + text
            elif sport == self.http_port:
                with self.lock:
                    text = self.pending.pop(dport, "")
                body = text.split("\r\n\r\n", 1)[-1]
                fields = dict(urllib.parse.parse_qsl(body))
                if "recive_detail_status" in text:
                    with self.lock:
                        self.reports.append((ts, fields.get("detailId"), fields.get("status")))
                elif "validate_phone" in text:
                    with self.lock:
                        self.checks.append(fields.get("phone"))

    def stop(self):
        stop_process(self.proc)


def run(env, args, results, notes, record):
    from bench import signed_in
    q = signed_in(env, "soak", {"base.ring.timeout": "2"})
    live = LiveCapture(env.http_port)
    count = args.soak
    rss_at, pss_at = {}, {}
    try:
        t_open = time.time()
        http_get(q.port, f"/calltask?id={TASK_ID}")
        ev = env.x.wait_map("轮播任务", t_open, 15)
        if not ev:
            notes.append("7: the campaign panel did not open")
            return
        time.sleep(2.0)
        # Showing the browser view makes Qt replace the window with a new native one: take the one mapped now.
        panel = env.x.mapped_windows("轮播任务")[-1]
        x, y, w, h = env.x.geometry(panel)
        subprocess.run(["import", "-display", env.display, "-window", "root", os.path.join(env.work, "panel.png")],
                       stderr=subprocess.DEVNULL)
        # The start button sits at the left of the control bar at the bottom of the panel.
        start = (16 + 24, h - 70 + 11 + 24)
        env.x.click(panel, *start)
        t_start = time.time()
        seen_talked = 0
        last_progress = last_click = time.time()
        last_mark = (0, 0)
        clicks = 1
        while True:
            time.sleep(0.2)
            with live.lock:
                reports = list(live.reports)
                checks = len(live.checks)
            n = len(reports)
            if (n, checks) != last_mark:
                last_progress = time.time()
                last_mark = (n, checks)
            for mark in (50, 100, 200, 300, 400, count):
                if n >= mark and mark not in rss_at:
                    pids = descendants(q.proc.pid)
                    rss_at[mark] = memory_kb([q.proc.pid], "Rss") / 1024
                    pss_at[mark] = memory_kb(pids, "Pss") / 1024
                    log(f"soak: {n} reports, quor RSS {rss_at[mark]:.1f} MB, PSS (all) {pss_at[mark]:.1f} MB")
            if n >= count:
                break
            talked = sum(1 for r in reports if r[2] == "2")
            idle = time.time() - max(last_progress, last_click)
            if talked > seen_talked or idle > 6:
                # After an answered call the panel waits for the agent to press start again; a start that
                # went unnoticed (nothing dialled for a while) is pressed again too.
                seen_talked = talked
                time.sleep(0.4)
                panel = (env.x.mapped_windows("轮播任务") or [panel])[-1]
                env.x.click(panel, *start)
                clicks += 1
                last_click = time.time()
            if time.time() - last_progress > 60:
                notes.append(f"7: the campaign stalled after {n} reports")
                break
        elapsed = time.time() - t_start
    finally:
        time.sleep(1)
        live.stop()
        q.stop()
    ids = [r[1] for r in live.reports]
    dup = len(ids) - len(set(ids))
    expected = {str(50000 + i) for i in range(count)}
    missing = len(expected - set(ids))
    checks = [c for c in live.checks if c]
    multi = sum(1 for c in set(checks) if checks.count(c) > 1)
    statuses = {s: sum(1 for r in live.reports if r[2] == s) for s in ("2", "3", "4")}
    results["7 soak"] = {"numbers": count, "reports": len(ids), "duplicate reports": dup, "missing reports": missing,
                         "numbers checked more than once": multi, "statuses": statuses,
                         "seconds": round(elapsed, 1), "start clicks": clicks, "rss_mb": rss_at, "pss_mb": pss_at}
    log("soak:", results["7 soak"])
    if 50 in rss_at and count in rss_at:
        record(f"7 soak: quor RSS growth from number 50 to {count}", [rss_at[count] - rss_at[50]], "MB",
               goal="< 10 MB")
        record(f"7 soak: PSS growth (with browser processes) from 50 to {count}", [pss_at[count] - pss_at[50]], "MB")
    record("7 soak: numbers reported exactly once", [len(set(ids) & expected)], f"of {count}",
           goal=f"{count}, no duplicates ({dup} seen)")
