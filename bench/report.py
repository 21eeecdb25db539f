"""Writes bench/RESULTS.md: the machine, the table of figures with their goals and peer ratios, the notes."""
import os

# (quor's figure, the peer's figure, the goal of the ratio)
PAIRS = [
    ("1 click-to-INVITE (no screen pop): client overhead", "1 peer baresip: command-to-INVITE", "<= 1.5"),
    ("2 INVITE-to-180 (no screen pop)", "2 INVITE-to-180 peer baresip", None),
    ("3 idle CPU quor", "3 peer baresip: idle CPU", None),
    ("3 idle CPU quor", "3 peer linphone-desktop: idle CPU", None),
    ("3 idle RSS quor (all its processes)", "3 peer baresip: idle RSS", None),
    ("3 idle RSS quor (all its processes)", "3 peer linphone-desktop: idle RSS", "<= 0.5"),
]


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def write(path, info, results, notes):
    lines = ["# quor benchmarks", "",
             "Written by `bench/run` (do not edit the tables by hand; the findings at the end come from "
             "`bench/findings.md`).", "",
             f"- Machine: {info['cpu']}, {info['cores']} cores, {info['ram_gb']} GB RAM, Linux {info['kernel']}",
             f"- Date: {info['date']}",
             f"- Load average (1/5/15 min) at the start: {' / '.join(f'{x:.2f}' for x in info['load_start'])}; "
             f"at the end: {' / '.join(f'{x:.2f}' for x in info.get('load_end', (0, 0, 0)))}",
             "- Everything on loopback: quor-devserver, Kamailio, SIPp (outside world with short waits), "
             "Xvfb; times from a tcpdump capture on lo and X events (MapNotify, _NET_WM_PING)", "",
             "| Figure | Median | Min | Max | n | Unit | Goal |", "|---|---|---|---|---|---|---|"]
    for key, r in results.items():
        if not isinstance(r, dict) or "stats" not in r:
            continue
        s = r["stats"]
        if not s:
            lines.append(f"| {key} | no samples | | | 0 | {r['unit']} | {r['goal'] or ''} |")
            continue
        lines.append(f"| {key} | {fmt(s['median'])} | {fmt(s['min'])} | {fmt(s['max'])} | {s['n']} | {r['unit']} | "
                     f"{r['goal'] or ''} |")
    lines += ["", "## Side by side with the peers (ratio of medians, quor / peer)", "",
              "| quor | peer | quor median | peer median | ratio | goal |", "|---|---|---|---|---|---|"]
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
    if notes:
        lines += ["", "## Notes of this run", ""] + [f"- {n}" for n in notes]
    findings = os.path.join(os.path.dirname(path), "findings.md")
    if os.path.exists(findings):
        lines += ["", open(findings).read().rstrip()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
