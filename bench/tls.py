"""What TLS and SRTP cost the agent's phone: the first registration (RegisterToProxy to registered) over
UDP and over TLS, and an INVITE to the far end's 180 over each, side by side in one run.

Two instances of the SIP engine alone (bench/tls.cpp, no windows, extensions 8001 and 8002) register at the
demo's Kamailio (deploy/kamailio.cfg with its tls module, a private CA and a certificate for localhost made
by deploy/tls-certs) and one calls the other; over TLS the call is SRTP. Each run starts fresh engines, so
the TLS figure includes the TCP connection and the handshake with its certificate check. Loopback only,
no root. Appends its section to bench/RESULTS.md (or replaces the one of an earlier run).

  python3 bench/tls.py --build build [--runs 20]
"""
import argparse
import datetime
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "## Encrypted calls: TLS and SRTP beside UDP"


def log(*args):
    print("[bench]", *args, flush=True)


def free_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            try:
                t.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def wait_udp(port, proc, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        out = subprocess.run(["ss", "-Hlun", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.1)
    return False


def run_helper(helper, mode, ca, port, runs, folder):
    out = subprocess.run([helper, mode, ca, "localhost", str(port), str(runs), folder], capture_output=True,
                         text=True, timeout=60 + runs * 20)
    figures = {"register": [], "ring": []}
    for line in out.stdout.splitlines():
        key, _, value = line.partition(" ")
        if key in figures:
            figures[key].append(float(value))
    if out.returncode != 0:
        log(mode, "helper failed:", out.stderr[-2000:])
    return figures


def spread(values):
    if not values:
        return "n/a"
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return f"{statistics.median(values):.1f} ms (p90 {p90:.1f}, n={len(values)})"


def write_section(path, runs, results):
    machine = f"{os.cpu_count()} cores, {datetime.date.today().isoformat()}"
    reg_udp, reg_tls = results["udp"]["register"], results["tls"]["register"]
    ring_udp, ring_tls = results["udp"]["ring"], results["tls"]["ring"]
    diff = lambda a, b: (f"{statistics.median(b) - statistics.median(a):+.1f} ms" if a and b else "n/a")
    lines = [
        SECTION, "",
        f"bench/tls.py, {runs} runs of each, alternating, on loopback ({machine}). Engine alone: the figures",
        "leave out the login request and the windows, which are the same either way.", "",
        "| | UDP | TLS (+ SRTP call) | TLS adds | goal |",
        "|---|---|---|---|---|",
        f"| RegisterToProxy to registered | {spread(reg_udp)} | {spread(reg_tls)} | {diff(reg_udp, reg_tls)} | < 20 ms |",
        f"| INVITE to 180 (through Kamailio) | {spread(ring_udp)} | {spread(ring_tls)} | {diff(ring_udp, ring_tls)} | < 2 ms |",
        "",
        "Not measured here: the voice's latency over SRTP each way (bench/audio.py measures plain RTP only), and",
        "baresip over TLS/SRTP.", "",
    ]
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else "# Benchmarks\n"
    at = text.find(SECTION)
    if at >= 0:
        nxt = text.find("\n## ", at + len(SECTION))
        text = text[:at] + "\n".join(lines) + (text[nxt + 1:] if nxt >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--report", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    args = ap.parse_args()
    helper = os.path.join(args.build, "bench", "quor-bench-tls")
    if not os.access(helper, os.X_OK):
        sys.exit(f"{helper} is missing: build the target quor-bench-tls")
    with tempfile.TemporaryDirectory(prefix="quor-bench-tls-") as work:
        certs = os.path.join(work, "tls")
        subprocess.run([os.path.join(ROOT, "deploy", "tls-certs"), "ca", certs], check=True)
        subprocess.run([os.path.join(ROOT, "deploy", "tls-certs"), "server", certs, os.path.join(certs, "server"),
                        "localhost"], check=True)
        with open(os.path.join(certs, "tls.cfg"), "w") as f:
            f.write(f"[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
                    f"private_key = {certs}/server.key\ncertificate = {certs}/server.pem\n")
        port = free_port()
        run = os.path.join(work, "kamailio")
        os.makedirs(run)
        kamailio = subprocess.Popen(
            ["kamailio", "-DD", "-E", "-f", os.path.join(ROOT, "deploy", "kamailio.cfg"), "-P", run + "/pid",
             "-Y", run, "-w", run, "-m", "64", "-M", "8", "-A", f"SIP_LISTEN=udp:127.0.0.1:{port}",
             "-A", "WITH_TLS", "-A", f"TLS_LISTEN=tls:127.0.0.1:{port}", "-A", f'TLS_CONFIG="{certs}/tls.cfg"'],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "kamailio.log"), "w"))
        try:
            if not wait_udp(port, kamailio):
                sys.exit("Kamailio did not start")
            time.sleep(0.5)
            results = {"udp": {"register": [], "ring": []}, "tls": {"register": [], "ring": []}}
            for i in range(args.runs):
                for mode in ("udp", "tls"):
                    got = run_helper(helper, mode, os.path.join(certs, "ca.pem"), port, 1,
                                     os.path.join(work, f"{mode}-{i}"))
                    for key in got:
                        results[mode][key] += got[key]
            for mode in results:
                log(mode, "register", spread(results[mode]["register"]), "ring", spread(results[mode]["ring"]))
            write_section(args.report, args.runs, results)
            log("written to", args.report)
        finally:
            kamailio.terminate()
            kamailio.wait(10)


if __name__ == "__main__":
    main()
