"""Writes bench/RESULTS.md: the machine, the table of figures with their goals and peer ratios, the notes."""
import os

# (quor's figure, the peer's figure, the goal of the ratio)
PAIRS = [
    ("1 click-to-INVITE (no screen pop): client overhead", "1 peer baresip: command-to-INVITE", None),
    ("2 INVITE-to-180 (no screen pop)", "2 INVITE-to-180 peer baresip", None),
    ("3 idle CPU quor", "3 peer baresip: idle CPU", None),
    ("3 idle CPU quor", "3 peer linphone-desktop: idle CPU", None),
    ("3 idle RSS quor (all its processes)", "3 peer baresip: idle RSS", None),
    ("3 idle RSS quor (all its processes)", "3 peer linphone-desktop: idle RSS", None),
    ("8 voice latency quor: customer -> headset", "8 voice latency peer baresip: customer -> headset", "<= 1.2"),
    ("8 voice latency quor: microphone -> customer", "8 voice latency peer baresip: microphone -> customer",
     "<= 1.2"),
]


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def carried_rows(path, measured):
    """The table rows and date of the previous report for the figures this run did not measure."""
    if not measured or not os.path.exists(path):
        return [], [], None, None
    rows, pairs, date, load, section = [], [], None, None, None
    for line in open(path).read().splitlines():
        if line.startswith("## "):
            section = line
        elif line.startswith("- Date: ") and date is None:
            date = line[len("- Date: "):]
        elif line.startswith("- Load average") and load is None:
            load = line[len("- "):]
        elif line.startswith("- Figures ") and " are carried over from the run of " in line:
            # Rows carried into that report keep the date of the run that measured them.
            date = line.split(" are carried over from the run of ", 1)[1].split(" (", 1)[0]
            load = line.split(" (", 1)[1].rsplit("); this run measured", 1)[0]
        elif line.startswith("| ") and line[2:3].isdigit() and line[2:].split(" ", 1)[0] not in measured:
            if section is None:
                rows.append(line)
            elif section.startswith("## Side by side"):
                pairs.append(line)
    return rows, pairs, date, load


# Sections of RESULTS.md that other scripts write and this report keeps: their headings.
OWN_SECTIONS = ("## Recovery after an outage of the SIP server or the network",)


def kept_sections(path):
    if not os.path.exists(path):
        return []
    text = open(path).read()
    kept = []
    for heading in OWN_SECTIONS:
        start = text.find(heading)
        if start < 0:
            continue
        end = text.find("\n## ", start + len(heading))
        kept += ["", text[start:end if end >= 0 else len(text)].rstrip()]
    return kept


def working_day(path):
    """The table of the last working-day soak (bench/workday.py writes bench/workday.json)."""
    if not os.path.exists(path):
        return []
    import json
    day = json.load(open(path))
    run, s = day["run"], day["summary"]
    load = lambda xs: " / ".join(f"{x:.2f}" for x in xs)
    failures = sum(s["failures"].values())
    w = s["window"]
    return ["", "## Working day (bench/workday.py, not part of bench/run)", "",
            f"- Run of {run['date']}, {run['minutes']:.0f} minutes, build {run['build_type']}; load average at "
            f"the start {load(run['load_start'])}, at the end {load(run['load_end'])}",
            f"- {s['calls']} calls ({s['inbound']} inbound, {s['outbound']} outbound), each with a screen pop, "
            f"talking {run['talk_s']:g} s, wrap-up {run['wrapup_s']} s (sped up from 20 s calls)", "",
            "| Figure | Value | Unit | Goal |", "|---|---|---|---|",
            f"| RSS (all processes) after call {w} | {fmt(s['rss_mb_after_call_window'])} | MB | |",
            f"| RSS (all processes) after call {s['calls']} | {fmt(s['rss_mb_after_last_call'])} | MB | |",
            f"| RSS growth, call {w} to call {s['calls']} | {fmt(s['rss_growth_mb'])} | MB | {s['goals']['rss_growth']} |",
            f"| PSS growth, call {w} to call {s['calls']} | {fmt(s['pss_growth_mb'])} | MB | |",
            f"| screen pop, median of the first {w} calls | {fmt(s['pop_ms_median_first'])} | ms | |",
            f"| screen pop, median of the last {w} calls | {fmt(s['pop_ms_median_last'])} | ms | |",
            f"| last to first | {s['pop_ratio_last_to_first']:.2f} | | {s['goals']['pop_ratio']} |",
            f"| calls that failed (not connected, no pop, page never loaded, not hung up, error) | {failures} | | 0 |"]


def write(path, info, results, notes, measured=None):
    # A run of some figures keeps the others of the previous report, marked as such.
    carried, carried_pairs, carried_date, carried_load = carried_rows(path, measured)
    lines = ["# quor benchmarks", "",
             "Written by `bench/run` (do not edit the tables by hand; the findings at the end come from "
             "`bench/findings.md`).", "",
             f"- Machine: {info['cpu']}, {info['cores']} cores, {info['ram_gb']} GB RAM, Linux {info['kernel']}",
             f"- Date: {info['date']}",
             f"- Load average (1/5/15 min) at the start: {' / '.join(f'{x:.2f}' for x in info['load_start'])}; "
             f"at the end: {' / '.join(f'{x:.2f}' for x in info.get('load_end', (0, 0, 0)))}",
             "- Everything on loopback: quor-devserver, Kamailio, SIPp (outside world with short waits), "
             "Xvfb; times from a tcpdump capture on lo and X events (MapNotify, _NET_WM_PING)"]
    if carried:
        kept = sorted({row[2:].split(" ", 1)[0] for row in carried})
        lines.append(f"- Figures {', '.join(kept)} are carried over from the run of {carried_date} "
                     f"({carried_load}); this run measured {', '.join(sorted(measured))}")
    lines += ["", "| Figure | Median | Min | Max | n | Unit | Goal |", "|---|---|---|---|---|---|---|"]
    lines += carried
    for key, r in results.items():
        if not isinstance(r, dict) or "stats" not in r:
            continue
        s = r["stats"]
        if not s:
            lines.append(f"| {key} | {r.get('note') or 'no samples'} | | | 0 | {r['unit']} | {r['goal'] or ''} |")
            continue
        lines.append(f"| {key} | {fmt(s['median'])} | {fmt(s['min'])} | {fmt(s['max'])} | {s['n']} | {r['unit']} | "
                     f"{r['goal'] or ''} |")
    lines += ["", "## Side by side with the peers (ratio of medians, quor / peer)", "",
              "| quor | peer | quor median | peer median | ratio | goal |", "|---|---|---|---|---|---|"]
    lines += carried_pairs
    for ours, theirs, goal in PAIRS:
        a, b = results.get(ours), results.get(theirs)
        if not a or not b or not a["stats"] or not b["stats"]:
            continue
        ma, mb = a["stats"]["median"], b["stats"]["median"]
        ratio = ma / mb if mb else float("inf")
        lines.append(f"| {ours} | {theirs} | {fmt(ma)} | {fmt(mb)} | {ratio:.2f} | {goal or ''} |")
    soak = results.get("7 soak")
    if soak:
        lines += ["", "## Campaign soak", "", "```", *(f"{k}: {v}" for k, v in soak.items()), "```"]
    lines += working_day(os.path.join(os.path.dirname(path), "workday.json"))
    if notes:
        lines += ["", "## Notes of this run", ""] + [f"- {n}" for n in notes]
    findings = os.path.join(os.path.dirname(path), "findings.md")
    if os.path.exists(findings):
        lines += ["", open(findings).read().rstrip()]
    # Sections written by benchmarks of their own (bench/recovery.py) stay as they were.
    lines += kept_sections(path)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
