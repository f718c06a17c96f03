#!/usr/bin/env python3
"""Checks the Grafana dashboard and the Prometheus rules in packaging/ against the bridge.

The dashboard must be valid JSON whose every query names only metrics the bridge exports (the
names given to the families in src/app/MetricsEndpoint.cpp) and only source states it reports;
the same holds for the rules, which promtool must accept and whose cases must pass. Names each
fault and exits 1."""
import json
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DASHBOARD = ROOT / "packaging/grafana/quorvelline-dashboard.json"
RULES = ROOT / "packaging/prometheus/quorvelline-rules.yml"
RULE_TESTS = ROOT / "packaging/prometheus/quorvelline-rules.test.yml"
ENDPOINT = ROOT / "src/app/MetricsEndpoint.cpp"

METRIC = re.compile(r"\bquorvelline_[a-z_]+")
STATE_MATCH = re.compile(r'\bstate\s*(?:=~|=|!=|!~)\s*"([^"]*)"')


def exported():
    """The metric names and source-state labels the endpoint writes."""
    source = ENDPOINT.read_text()
    names = set(re.findall(r'"(quorvelline_[a-z_]+)"', source))
    states = set(re.findall(r'\{SourceState::k\w+, "([a-z_]+)"\}', source))
    if not names or not states:
        sys.exit(f"check-monitoring: found no metric names or states in {ENDPOINT}")
    return names, states


def unknown_in(expression, names, states):
    """What the PromQL expression names that the bridge does not export."""
    faults = [f"metric {m}" for m in sorted(set(METRIC.findall(expression)) - names)]
    for alternatives in STATE_MATCH.findall(expression):
        faults += [f"state {s}" for s in alternatives.split("|") if s not in states]
    return faults


def dashboard_queries(faults):
    try:
        dashboard = json.loads(DASHBOARD.read_text())
    except json.JSONDecodeError as error:
        faults.append(f"{DASHBOARD.name}: not valid JSON: {error}")
        return []
    queries = []
    for panel in dashboard.get("panels", []):
        if panel.get("type") == "row":
            continue
        targets = panel.get("targets") or []
        if not targets:
            faults.append(f"{DASHBOARD.name}: panel '{panel.get('title')}' has no query")
        queries += [(f"panel '{panel.get('title')}'", t.get("expr", "")) for t in targets]
    for variable in dashboard.get("templating", {}).get("list", []):
        if "definition" in variable:
            queries.append((f"variable '{variable['name']}'", variable["definition"]))
    return queries


def rule_queries():
    # The expressions are the only lines that name metrics; the annotations name some as text.
    lines = RULES.read_text().splitlines()
    queries = []
    for number, line in enumerate(lines):
        key, _, value = line.strip().partition(":")
        if key != "expr":
            continue
        value = value.strip()
        if value in ("|", ">"):
            indent = len(line) - len(line.lstrip()) + 1
            block = []
            for following in lines[number + 1:]:
                if following.strip() and len(following) - len(following.lstrip()) < indent:
                    break
                block.append(following)
            value = "\n".join(block)
        queries.append((f"rule at line {number + 1}", value))
    return queries


def main():
    names, states = exported()
    faults = []
    for where, expression in dashboard_queries(faults) + rule_queries():
        faults += [f"{where}: {fault} is not exported by the bridge" for fault in unknown_in(expression, names, states)]
    for command in (["promtool", "check", "rules", str(RULES)], ["promtool", "test", "rules", str(RULE_TESTS)]):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            faults.append(" ".join(command[:3]) + " failed:\n" + result.stdout + result.stderr)
    for fault in faults:
        print(f"check-monitoring: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
