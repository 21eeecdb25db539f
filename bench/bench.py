"""quor's benchmarks against the demo call centre on loopback, side by side with baresip and linphone-desktop.

Run by bench/run, which builds first; writes bench/RESULTS.md and results.json in the work folder."""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (ROOT, Baresip, Capture, DemoEnv, LinphoneDesktop, Quor, cpu_ticks, http_get,  # noqa: E402
                      http_server_time, log, memory_kb, pick_port, save_json, stats, wait_for)

RESULTS = {}
NOTES = []
POP_OFF = {"base.callout.bomb.screen": "0", "base.callin.bomb.screen": "0"}


def record(key, values, unit="ms", goal=None, peer=None, note=None):
    RESULTS[key] = {"values": values, "stats": stats(values), "unit": unit, "goal": goal, "peer": peer, "note": note}
    s = RESULTS[key]["stats"]
    if s:
        log(f"{key}: median {s['median']:.2f} {unit} (min {s['min']:.2f}, max {s['max']:.2f}, n {s['n']})")
    else:
        log(f"{key}: no samples")


def signed_in(env, name, options=None, devtools_port=None, extra_env=None):
    """A quor run signed in as the demo agent, with the given options stored before its login."""
    q = Quor(env, name, devtools_port=devtools_port, extra_env=extra_env)
    if options and not os.path.exists(os.path.join(q.dir, "db", "data.db")):
        # The first login creates the option rows; the options apply from the next login on.
        q.start()
        q.wait_main(q.login())
        q.listener_port()
        time.sleep(0.5)
        q.stop()
        # The stopped run stays registered; a fresh registrar routes calls to the next run only.
        env.start_kamailio()
    if options:
        q.set_options(options)
    q.start()
    t = q.login()
    q.wait_main(t)
    q.port = q.listener_port()
    q.sipport = q.sip_port()
    time.sleep(1.0)
    return q


def close_windows(env, title_part):
    for w in env.x.mapped_windows(title_part):
        env.x.close(w)
    wait_for(lambda: not env.x.mapped_windows(title_part), 3)


def sip_packets(packets, t_from=0.0):
    return [p for p in packets if p.proto == "udp" and p.ts >= t_from]


# ---------------------------------------------------------------- 4. start-up


def floor_start(env, program):
    """Process start to window mapped of a start-up floor helper, in ms."""
    environ = dict(os.environ, DISPLAY=env.display)
    environ.pop("QT_QPA_PLATFORM", None)
    t = time.time()
    proc = subprocess.Popen([os.path.join(env.build, "bench", program)], env=environ, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ev = env.x.wait_map("bench-floor", t, 20)
    proc.terminate()
    proc.wait()
    return (ev[0] - t) * 1000 if ev else None


def bench_startup(env, runs):
    shown, login_total, login_server, login_client = [], [], [], []
    floor, floor_linked = [], []
    for i in range(runs):
        floor.append(floor_start(env, "quor-bench-floor"))
        floor_linked.append(floor_start(env, "quor-bench-floor-linked"))
        env.start_kamailio()
        cap = Capture(env.work, f"udp port {env.sip_port} or tcp port {env.http_port}")
        q = Quor(env, "startup")
        try:
            shown.append(q.start() * 1000)
            t_enter = q.login()
            q.wait_main(t_enter)
            port = q.sip_port()
            # Registered: the 200 OK to the client's REGISTER, found in the capture afterwards.
            time.sleep(1.5)
        finally:
            packets = cap.stop()
            q.stop()
        sip = sip_packets(packets, t_enter)
        regs = [p for p in sip if p.sport == port and p.starts("REGISTER")]
        oks = [p for p in sip if p.dport == port and p.starts("SIP/2.0 200") and b"REGISTER" in p.payload]
        if not oks:
            log("start-up: no registration seen")
            continue
        t_reg = oks[0].ts
        kam = 0.0
        for r in regs:
            if r.ts > t_reg:
                break
            answer = next((p for p in sip if p.dport == port and p.ts >= r.ts and p.starts("SIP/2.0")), None)
            if answer:
                kam += answer.ts - r.ts
        http, _ = http_server_time(packets, env.http_port, t_enter, t_reg)
        total = (t_reg - t_enter) * 1000
        login_total.append(total)
        login_server.append((http + kam) * 1000)
        login_client.append(total - (http + kam) * 1000)
    record("4 start to login window", shown, goal="< 250 ms")
    record("4 floor: empty Qt Widgets window", [v for v in floor if v is not None])
    record("4 floor: empty window, linked like quor (its libraries, not its plugins)", [v for v in floor_linked if v])
    record("4 Enter to registered (total)", login_total)
    record("4 Enter to registered: server time (HTTP + Kamailio)", login_server)
    record("4 Enter to registered: client time (total - server)", login_client, goal="< 100 ms")


# ---------------------------------------------------------------- 1. click-to-INVITE


def click_to_invite_quor(env, q, runs, label, goal=None):
    totals, servers, clients, before_check, after_check = [], [], [], [], []
    cap = Capture(env.work, f"udp port {env.sip_port} or tcp port {env.http_port} or tcp port {q.port}")
    try:
        for i in range(runs):
            http_get(q.port, f"/call?phone=1380013{i:03d}4")
            time.sleep(1.2)
            close_windows(env, "去电：")
            time.sleep(1.3)
    finally:
        packets = cap.stop()
    calls = [p for p in packets if p.proto == "tcp" and p.dport == q.port and p.starts("GET /call")]
    for c in calls:
        inv = next((p for p in packets if p.proto == "udp" and p.sport == q.sipport and p.ts >= c.ts
                    and p.starts("INVITE ")), None)
        if not inv:
            continue
        server, found = http_server_time(packets, env.http_port, c.ts, inv.ts, "validate_phone")
        total = (inv.ts - c.ts) * 1000
        totals.append(total)
        servers.append(server * 1000)
        clients.append(total - server * 1000)
        req = next((p for p in packets if p.proto == "tcp" and p.dport == env.http_port and p.ts >= c.ts
                    and p.starts("POST ") and b"validate_phone" in p.payload), None)
        if req and req.ts <= inv.ts:
            ans = next((p for p in packets if p.proto == "tcp" and p.sport == env.http_port and p.dport == req.sport
                        and p.ts >= req.ts), None)
            before_check.append((req.ts - c.ts) * 1000)
            if ans:
                after_check.append((inv.ts - ans.ts) * 1000)
    record(f"1 click-to-INVITE {label} (total)", totals)
    record(f"1 click-to-INVITE {label}: request to number check sent", before_check)
    record(f"1 click-to-INVITE {label}: number check answer to INVITE", after_check)
    record(f"1 click-to-INVITE {label}: server's number check", servers)
    record(f"1 click-to-INVITE {label}: client overhead", clients, goal=goal)


def click_to_invite_baresip(env, b, runs):
    values = []
    cap = Capture(env.work, f"udp port {env.sip_port} or tcp port {b.ctrl_port}")
    try:
        for i in range(runs):
            b.command("dial", f"1380013{i:03d}4")
            time.sleep(1.0)
    finally:
        packets = cap.stop()
    cmds = [p for p in packets if p.proto == "tcp" and p.dport == b.ctrl_port and b'"dial"' in p.payload]
    for c in cmds:
        inv = next((p for p in packets if p.proto == "udp" and p.sport == b.sip_port and p.ts >= c.ts
                    and p.starts("INVITE ")), None)
        if inv:
            values.append((inv.ts - c.ts) * 1000)
    record("1 peer baresip: command-to-INVITE", values)


# ---------------------------------------------------------------- 2. INVITE-to-ring


def invite_to_ring(env, extension, port, runs, label, alert=False, pops=False):
    ring, shown, maps = [], [], []
    cap = Capture(env.work, f"udp port {env.sip_port}")
    starts = []
    try:
        for i in range(runs):
            t = time.time()
            proc = env.call_agent(extension, caller=f"1391111{i:04d}", ring_ms=800)
            starts.append(t)
            if alert:
                ev = env.x.wait_map("来电提醒", t, 5)
                maps.append(ev[0] if ev else None)
            proc.wait(30)
            time.sleep(0.5)
            if pops:
                close_windows(env, "来电：")
            time.sleep(2.2)
    finally:
        packets = cap.stop()
    sip = sip_packets(packets)
    if os.environ.get("BENCH_DEBUG"):
        for p in sip:
            print(round(p.ts, 4), p.sport, p.dport, p.payload[:40])
        print("port", port, "starts", starts)
    for i, t in enumerate(starts):
        inv = next((p for p in sip if p.dport == port and p.ts >= t and p.starts("INVITE ")), None)
        if not inv:
            continue
        r180 = next((p for p in sip if p.sport == port and p.ts >= inv.ts and p.starts("SIP/2.0 180")), None)
        if r180:
            ring.append((r180.ts - inv.ts) * 1000)
        if alert and maps[i]:
            shown.append((maps[i] - inv.ts) * 1000)
    record(f"2 INVITE-to-180 {label}", ring, goal="< 5 ms" if alert else None)
    if alert:
        record(f"2 INVITE-to-alert window mapped {label}", shown, goal="< 10 ms")


# ---------------------------------------------------------------- 3. idle cost


def bench_idle(env, q, seconds, windows, peers):
    hz = os.sysconf("SC_CLK_TCK")
    subjects = {"quor": q.pids}
    subjects.update({name: p.pids for name, p in peers.items()})
    # Only the programs themselves: not the D-Bus session that linphone-desktop runs under.
    def own(name, getter):
        pids = getter()
        if name == "linphone-desktop":
            pids = [p for p in pids if open(f"/proc/{p}/comm").read().strip() == "linphone"]
        return pids
    cpu = {n: [] for n in subjects}
    rss = {n: [] for n in subjects}
    pss = {n: [] for n in subjects}
    for _ in range(windows):
        before = {n: cpu_ticks(own(n, g)) for n, g in subjects.items()}
        t0 = time.time()
        time.sleep(seconds)
        dt = time.time() - t0
        for n, g in subjects.items():
            pids = own(n, g)
            cpu[n].append((cpu_ticks(pids) - before[n]) / hz / dt * 100)
            rss[n].append(memory_kb(pids, "Rss") / 1024)
            pss[n].append(memory_kb(pids, "Pss") / 1024)
    record("3 idle CPU quor", cpu["quor"], "% of a core", goal="< 0.2 %")
    record("3 idle RSS quor (all its processes)", rss["quor"], "MB", goal="< 80 MB")
    record("3 idle PSS quor", pss["quor"], "MB")
    for n in peers:
        record(f"3 peer {n}: idle CPU", cpu[n], "% of a core")
        record(f"3 peer {n}: idle RSS", rss[n], "MB")
    RESULTS["3 processes"] = {"quor": [open(f"/proc/{p}/comm").read().strip() for p in q.pids()]}
    for part, mb in rss_parts(env, q.pids()[0]).items():
        record(f"3 idle RSS quor, of which {part}", [mb], "MB")


def linked_libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return {os.path.realpath(l.split("=>")[1].split("(")[0].strip()) for l in out.splitlines()
            if "=>" in l and "/" in l.split("=>")[1]}


def rss_parts(env, pid):
    """Where the program's resident memory is: the libraries it links, those the SIP engine plugin adds, the
    plugins Qt loads, its own heap and anonymous memory, and files it maps (fonts, X shared memory)."""
    program = linked_libraries(os.path.join(env.build, "quor"))
    engine = linked_libraries(os.path.join(env.build, "quor-sip-linphone.so")) - program
    parts = {"libraries the program links": 0, "libraries the SIP engine plugin adds": 0,
             "Qt's plugins and other libraries": 0, "heap, stacks and anonymous memory": 0,
             "mapped files (fonts, X shared memory, the database)": 0}
    name = None
    for line in open(f"/proc/{pid}/smaps"):
        fields = line.split()
        if fields and "-" in fields[0] and not fields[0].endswith(":"):
            name = fields[5] if len(fields) > 5 else ""
        elif fields and fields[0] == "Rss:":
            kb = int(fields[1])
            real = os.path.realpath(name) if name.startswith("/") else name
            if real in program:
                parts["libraries the program links"] += kb
            elif real in engine:
                parts["libraries the SIP engine plugin adds"] += kb
            elif name.startswith("/") and ".so" in name:
                parts["Qt's plugins and other libraries"] += kb
            elif name.startswith("/"):
                parts["mapped files (fonts, X shared memory, the database)"] += kb
            else:
                parts["heap, stacks and anonymous memory"] += kb
    return {k: v / 1024 for k, v in parts.items()}


# ---------------------------------------------------------------- 6. listener under load


def bench_listener(env, q, runs, seconds):
    # A call that never answers keeps the softphone busy, so every request is answered 10001.
    http_get(q.port, "/call?phone=13800000009")
    wait_for(lambda: b"10001" in http_get(q.port, "/call?phone=13800138000"), 10, 0.1)
    sample = http_get(q.port, "/call?phone=13800138000")
    if b"10001" not in sample:
        NOTES.append("6: the softphone did not become busy; the listener figures are not the busy answer")
    idle_pings = [env.x.ping(q.main_window) for _ in range(50)]
    idle_pings = [p * 1000 for p in idle_pings if p is not None]
    rps, p99, errors, ui_max, ui_p99, ui_lost, floor_max = [], [], [], [], [], [], []
    # The control: an empty Qt window of another process, pinged the same way, shows what the machine's
    # scheduling alone costs while wrk and the listener take both cores.
    environ = dict(os.environ, DISPLAY=env.display)
    environ.pop("QT_QPA_PLATFORM", None)
    t_floor = time.time()
    floor = subprocess.Popen([os.path.join(env.build, "bench", "quor-bench-floor")], env=environ,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floor_ev = env.x.wait_map("bench-floor", t_floor, 20)
    for _ in range(runs):
        pings, floor_pings, stop = [], [], threading.Event()

        def pinger():
            while not stop.is_set():
                r = env.x.ping(q.main_window, 1.0)
                pings.append(r * 1000 if r is not None else None)
                if floor_ev:
                    r = env.x.ping(floor_ev[2], 1.0)
                    floor_pings.append(r * 1000 if r is not None else 1000.0)
                time.sleep(0.01)

        th = threading.Thread(target=pinger)
        th.start()
        out = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", "--latency",
                              "-H", f"Referer: http://127.0.0.1:{env.http_port}/crm/index.html",
                              f"http://127.0.0.1:{q.port}/call?phone=13800138000"],
                             capture_output=True, text=True).stdout
        stop.set()
        th.join()
        RESULTS.setdefault("6 wrk output", []).append(out)
        rps.append(float(next(l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec"))))
        lat99 = next(l.split()[1] for l in out.splitlines() if l.strip().startswith("99%"))
        p99.append(to_ms(lat99))
        err = 0
        for l in out.splitlines():
            if "Socket errors" in l:
                err += sum(int(x.split()[-1]) for x in l.split(":", 1)[1].split(","))
            if "Non-2xx" in l:
                err += int(l.split()[-1])
        errors.append(err)
        if floor_pings:
            floor_max.append(max(floor_pings))
        good = sorted(p for p in pings if p is not None)
        ui_lost.append(len(pings) - len(good))
        if good:
            ui_max.append(good[-1])
            ui_p99.append(good[int(len(good) * 0.99) - 1 if len(good) > 1 else 0])
    floor.terminate()
    floor.wait()
    # Hang the busy call up again.
    env.start_kamailio()
    record("6 listener busy answers: requests/s", rps, "req/s", goal=">= 20000")
    record("6 listener busy answers: p99 latency", p99, goal="< 10 ms")
    record("6 listener busy answers: errors (socket + non-2xx)", errors, "")
    record("6 UI thread: _NET_WM_PING round trip idle", idle_pings)
    record("6 UI thread: _NET_WM_PING round trip p99 under wrk", ui_p99)
    record("6 UI thread: _NET_WM_PING round trip max under wrk", ui_max, goal="< 50 ms")
    record("6 UI thread: pings unanswered within 1 s", ui_lost, "")
    record("6 control: empty Qt window's ping round trip max under the same wrk", floor_max)


def to_ms(text):
    for unit, f in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * f
    return float(text)


# ---------------------------------------------------------------- 5. screen pop


def devtools_load(port, since, timeout=10):
    """Absolute time (s) of the load event of the newest screen-pop page, from the browser's own clock."""
    import websocket
    end = time.time() + timeout
    while time.time() < end:
        try:
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=2))
        except Exception:
            time.sleep(0.05)
            continue
        pages = [t for t in targets if "bomb_screen" in t.get("url", "") and t.get("webSocketDebuggerUrl")]
        for t in pages:
            try:
                ws = websocket.create_connection(t["webSocketDebuggerUrl"], timeout=2)
                ws.send(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
                    "expression": "JSON.stringify([performance.timeOrigin,"
                                  "(performance.getEntriesByType('navigation')[0]||{}).loadEventEnd||0])",
                    "returnByValue": True}}))
                while True:
                    msg = json.loads(ws.recv())
                    if msg.get("id") == 1:
                        break
                ws.close()
                origin, load_end = json.loads(msg["result"]["result"]["value"])
                if load_end > 0 and origin / 1000 >= since - 0.5:
                    return (origin + load_end) / 1000, origin / 1000
            except Exception:
                pass
        time.sleep(0.05)
    return None


def one_pop(env, q, caller, devtools):
    """An inbound call opens a screen pop; returns (INVITE time, window mapped, load end, nav start)."""
    cap = Capture(env.work, f"udp port {env.sip_port}")
    t = time.time()
    proc = env.call_agent("8001", caller=caller, ring_ms=1500)
    ev = env.x.wait_map("来电：", t, 10)
    loaded = devtools_load(devtools, t, 10)
    proc.wait(30)
    packets = cap.stop()
    inv = next((p for p in sip_packets(packets) if p.dport == q.sipport and p.starts("INVITE ")), None)
    return (inv.ts if inv else None), (ev[0] if ev else None), loaded


def bench_screen_pop(env, cold_runs, cycles):
    cold, warm, cold_nav, warm_nav = [], [], [], []
    added, after_close, end_vs_start = [], [], None
    devtools = pick_port(19300, "tcp")
    for i in range(cold_runs):
        env.start_kamailio()
        q = signed_in(env, "pop", devtools_port=devtools)
        try:
            time.sleep(1.0)
            inv, mapped, loaded = one_pop(env, q, f"1392222{i:04d}", devtools)
            if inv and loaded:
                cold.append((loaded[0] - inv) * 1000)
                cold_nav.append((loaded[0] - loaded[1]) * 1000)
            time.sleep(0.5)
            close_windows(env, "来电：")
            if i < cold_runs - 1:
                continue
            # Warm pops and memory, in the last run: the first pop has loaded the browser already.
            time.sleep(2.5)
            start_pss = memory_kb(q.pids(), "Pss") / 1024
            for c in range(cycles):
                before = memory_kb(q.pids(), "Pss") / 1024
                inv, mapped, loaded = one_pop(env, q, f"1393333{c:04d}", devtools)
                if inv and loaded:
                    warm.append((loaded[0] - inv) * 1000)
                    warm_nav.append((loaded[0] - loaded[1]) * 1000)
                time.sleep(1.0)
                added.append(memory_kb(q.pids(), "Pss") / 1024 - before)
                close_windows(env, "来电：")
                time.sleep(3.0)
                after_close.append(memory_kb(q.pids(), "Pss") / 1024 - before)
            end_vs_start = memory_kb(q.pids(), "Pss") / 1024 - start_pss
        finally:
            q.stop()
    record("5 screen pop cold: INVITE to page load event", cold, goal="< 600 ms")
    record("5 screen pop cold: navigation start to load event", cold_nav)
    record("5 screen pop warm: INVITE to page load event", warm, goal="< 200 ms")
    record("5 screen pop warm: navigation start to load event", warm_nav)
    record("5 PSS added by an open screen pop", added, "MB", goal="< 90 MB")
    record("5 PSS left after it closes (vs before it opened)", after_close, "MB")
    if end_vs_start is not None:
        record(f"5 PSS after {cycles} open/close cycles minus start", [end_vs_start], "MB", goal="within 10 MB")


# ---------------------------------------------------------------- main


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal")) / 1024 / 1024
    return {"cpu": cpu, "cores": os.cpu_count(), "ram_gb": round(mem, 1), "kernel": platform.release(),
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "load_start": os.getloadavg()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--idle-windows", type=int, default=3)
    ap.add_argument("--only", default="4,1,2,3,6,5,7,8,9")
    ap.add_argument("--voice-calls", type=int, default=10)
    ap.add_argument("--continuity-seconds", type=int, default=60)
    ap.add_argument("--soak", type=int, default=500)
    ap.add_argument("--report", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work)
    only = set(args.only.split(","))
    os.makedirs(args.work, exist_ok=True)
    info = machine()
    data = os.path.join(args.work, "data.json")
    import soak
    soak.write_data(args.build, data, args.soak)
    env = DemoEnv(args.build, args.work, data)
    env.start()
    try:
        if "4" in only:
            bench_startup(env, args.runs)
        if only & {"1", "2", "6"}:
            env.start_kamailio()
            q = signed_in(env, "plain", POP_OFF)
            b = Baresip(env)
            b.start()
            time.sleep(1.0)
            try:
                if "1" in only:
                    click_to_invite_quor(env, q, args.runs, "(no screen pop)", "< 3 ms")
                    click_to_invite_baresip(env, b, args.runs)
                    time.sleep(4)  # past the wrap-up of the last call
                if "2" in only:
                    invite_to_ring(env, "8001", q.sipport, args.runs, "(no screen pop)", alert=True)
                    invite_to_ring(env, "8002", b.sip_port, args.runs, "peer baresip")
                if "6" in only:
                    bench_listener(env, q, max(3, args.runs // 2), 5)
            finally:
                b.stop()
                q.stop()
        if only & {"1", "2"}:
            env.start_kamailio()
            q = signed_in(env, "pops")
            try:
                time.sleep(1)
                if "1" in only:
                    click_to_invite_quor(env, q, args.runs, "(default: call-out screen pop on)")
                    time.sleep(4)
                if "2" in only:
                    invite_to_ring(env, "8001", q.sipport, args.runs, "(default: call-in screen pop on)",
                                   alert=True, pops=True)
            finally:
                q.stop()
        if "3" in only:
            env.start_kamailio()
            q = signed_in(env, "idle")
            peers = {"baresip": Baresip(env), "linphone-desktop": LinphoneDesktop(env)}
            for p in peers.values():
                p.start()
            try:
                time.sleep(10)
                bench_idle(env, q, args.idle_seconds, args.idle_windows, peers)
            finally:
                for p in peers.values():
                    p.stop()
                q.stop()
        if "5" in only:
            bench_screen_pop(env, max(3, args.runs // 2), 10)
        if only & {"8", "9"}:
            import audio
            audio.run(env, only, args.voice_calls, args.continuity_seconds, NOTES, record)
        if "7" in only:
            env.start_kamailio()
            soak.run(env, args, RESULTS, NOTES, record)
    finally:
        env.stop()
    info["load_end"] = os.getloadavg()
    save_json(os.path.join(args.work, "results.json"), {"machine": info, "results": RESULTS, "notes": NOTES})
    import report
    report.write(args.report, info, RESULTS, NOTES, measured=only)


if __name__ == "__main__":
    main()
