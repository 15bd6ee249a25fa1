#!/usr/bin/env python3
"""The Grafana dashboard asks only for what a real receiver serves, in PromQL
that Prometheus accepts.

    grafana_dashboard_test.py BUILT-IXSENTRY-RECEIVER DASHBOARD.json

Starts the built receiver on a fresh SQLite database on loopback, posts one
batch (with a withheld count) so that the labelled series exist, reads
/metrics, and then checks every query of the dashboard (panels and template
variables): each metric it names is served, each label it groups by, matches
on or shows in a legend is one those series carry (or one Prometheus adds at
scrape: job, instance), and the whole expression parses and type-checks with
`promtool check rules` (Debian's prometheus package). Exits 77 (skipped)
without promtool.
"""

import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "receiver", "drill"))
from hostile_load import Receiver, ethernet_frame  # noqa: E402

# Grafana's variables, as a query would see them once expanded.
VARIABLES = {
    "$__rate_interval": "5m",
    "$__interval": "1m",
    "$__range": "1d",
    "$job": "ixsentry-receiver",
    "$instance": ".*",
    "${datasource}": "prometheus",
}
# Labels Prometheus puts on every scraped series, and metrics it makes itself.
SCRAPE_LABELS = {"job", "instance"}
SCRAPE_METRICS = {"up"}

METRIC = re.compile(r"\b(ixsentry_[a-z0-9_]+|up)\b")
GROUPING = re.compile(r"\b(?:by|without)\s*\(([^)]*)\)")
MATCHERS = re.compile(r"\{([^{}]*)\}")
MATCHER_NAME = re.compile(r"\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:=~|!~|!=|=)")
LEGEND_LABEL = re.compile(r"\{\{\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\}\}")
LABEL_VALUES = re.compile(r"^label_values\((.*),\s*([a-zA-Z_][a-zA-Z0-9_]*)\)$")


def expand(text):
    for name, value in VARIABLES.items():
        text = text.replace(name, value)
    if "$" in text:
        raise AssertionError("a Grafana variable this test does not know: " + text)
    return text


def dashboard_queries(dashboard):
    """[(where, expression, legend)] of every panel target and every query
    variable (whose label_values(SELECTOR, LABEL) is checked as SELECTOR with
    LABEL among its labels)."""
    queries = []
    ids = []

    def walk(panels):
        for panel in panels:
            ids.append(panel.get("id"))
            for target in panel.get("targets", []):
                where = "panel %r, query %s" % (panel.get("title"), target.get("refId"))
                queries.append((where, expand(target["expr"]), target.get("legendFormat", "")))
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    duplicates = sorted({i for i in ids if ids.count(i) > 1 or i is None}, key=str)
    if duplicates:
        raise AssertionError("panel ids missing or used twice: %s" % duplicates)
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") != "query":
            continue
        query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
        found = LABEL_VALUES.match(expand(query))
        if not found:
            raise AssertionError("variable %s: not a label_values query: %s" % (variable["name"], query))
        queries.append(("variable %s" % variable["name"], found.group(1), "{{%s}}" % found.group(2)))
    return queries


def batch(records):
    """A known-bad batch as a daemon writes it, captured now, so that its
    incident stays open while the test reads the metrics."""
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    out = []
    for i, label in enumerate(records):
        mac = "02:00:5e:10:00:%02x" % i
        out.append('{"SourceMAC":"%s","TypeOfBad":"%s","FullPacket":"%s","TimeDetected":"%s",'
                   '"InterfaceAddresses":["206.223.115.10/24"],"InterfacePDBixID":0}' %
                   (mac, label, base64.b64encode(ethernet_frame(mac)).decode(), now))
    return ("[" + ",".join(out) + "]").encode()


# The posted batch's CDP incident, open.
OPENED = re.compile(r'^ixsentry_receiver_open_incidents\{exchange="[0-9]+",label="CDP"\} 1$', re.M)


def scrape(binary):
    """{metric name: set of label names} of a real receiver's /metrics."""
    receiver = Receiver(binary)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", receiver.port, timeout=10)
        connection.request("POST", "/strayframes", body=batch(["OSPF", "CDP"]),
                           headers={"Content-Type": "application/json", "X-Ixsentry-Withheld": "7"})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        if answer.status != 200:
            raise AssertionError("the batch was answered %d: %r" % (answer.status, body))
        # /metrics counts the database every 10 s rather than at each scrape
        # (the start-up probe scraped it already): wait for a count that
        # saw the batch.
        deadline = time.time() + 25
        while True:
            status, text = receiver.get("/metrics")
            if status != 200:
                raise AssertionError("/metrics answered %d" % status)
            if OPENED.search(text.decode()) or time.time() > deadline:
                break
            time.sleep(1)
    finally:
        receiver.stop()
    series = {}
    for line in text.decode().splitlines():
        if not line or line.startswith("#"):
            continue
        name = re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0)
        labels = set(re.findall(r"([a-zA-Z_][a-zA-Z0-9_]*)=\"", line[len(name):].rpartition(" ")[0]))
        series.setdefault(name, set()).update(labels)
    # The batch itself must show: two open incidents, its withheld count.
    if not OPENED.search(text.decode()):
        raise AssertionError("the posted batch opened no incident in /metrics:\n" + text.decode())
    return series


def label_faults(where, expression, legend, series):
    faults = []
    metrics = set(METRIC.findall(expression))
    if not metrics:
        return ["%s: names no metric of the receiver: %s" % (where, expression)]
    known = set(SCRAPE_LABELS)
    for metric in sorted(metrics):
        if metric in SCRAPE_METRICS:
            continue
        if metric not in series:
            faults.append("%s: %s is not in the receiver's /metrics" % (where, metric))
        else:
            known |= series[metric]
    used = set()
    for group in GROUPING.findall(expression):
        used |= {name.strip() for name in group.split(",") if name.strip()}
    for matchers in MATCHERS.findall(expression):
        used |= set(MATCHER_NAME.findall(matchers))
    used |= set(LEGEND_LABEL.findall(legend))
    for label in sorted(used - known):
        faults.append("%s: label %r is on none of %s" % (where, label, ", ".join(sorted(metrics))))
    return faults


def promtool_faults(queries, promtool):
    """Every expression as a recording rule, which `promtool check rules`
    parses and type-checks."""
    rules = ["groups:", "  - name: dashboard", "    rules:"]
    for number, (_, expression, _) in enumerate(queries):
        rules.append("      - record: dashboard:query_%d" % number)
        rules.append("        expr: %s" % json.dumps(expression))
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        f.write("\n".join(rules) + "\n")
        path = f.name
    try:
        run = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(path)
    if run.returncode == 0 and "SUCCESS: %d rules found" % len(queries) in run.stdout:
        return []
    text = run.stdout + run.stderr
    for number, (where, _, _) in enumerate(queries):
        text = text.replace('"dashboard:query_%d"' % number, where)
    return ["promtool refused the dashboard's queries:\n" + text]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    binary, path = sys.argv[1:]
    promtool = shutil.which("promtool")
    if promtool is None:
        print("skipped: promtool is missing (Debian: apt-get install prometheus)")
        return 77
    with open(path, encoding="utf-8") as f:
        queries = dashboard_queries(json.load(f))
    series = scrape(binary)
    faults = []
    for where, expression, legend in queries:
        faults += label_faults(where, expression, legend, series)
    faults += promtool_faults(queries, promtool)
    for fault in faults:
        print(fault)
    print("%d queries checked against %d metrics of the receiver, %d faults" % (len(queries), len(series),
                                                                                len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
