#!/usr/bin/env python3
"""Turn a PeeringDB exchange LAN prefix export (the API's ixpfx shape) into the
nine-column CSV table that ixsentry compiles into itself.

Usage:
    tools/peeringdb_to_csv.py ixpfx.json > src/exchanges/exchange-prefixes.csv
    tools/peeringdb_to_csv.py ixpfx.json -o src/exchanges/exchange-prefixes.csv

The input is either the API object {"data": [...], "meta": {...}} or the bare
list of prefix objects. Each object needs id, status, created, updated,
protocol, prefix and ixlan_id; anything else (in_dfz, ...) is ignored.

The daemon only reads the prefix and ixlan_id columns, but the other columns
keep the layout of the table's long-standing export so that any export serves.
Rows come out in ascending id order, with version 0 and empty notes; times are
written as "2010-07-29 00:00:00.000" in UTC. Only the standard library is used.
"""

import argparse
import datetime
import ipaddress
import json
import sys

HEADER = ["id", "status", "created", "updated", "version", "notes", "protocol", "prefix", "ixlan_id"]
# Columns written in double quotes even when they hold nothing special; every
# header field is quoted as well.
ALWAYS_QUOTED = {"notes", "prefix"}


def quoted(text):
    return '"' + text.replace('"', '""') + '"'


def field(name, value):
    text = str(value)
    # A bare field must not hold anything that a CSV reader treats specially;
    # quote it instead of writing a broken table.
    if name in ALWAYS_QUOTED or any(c in text for c in ',"\r\n'):
        return quoted(text)
    return text


def table_time(text):
    """ISO 8601 / RFC 3339 time ("2010-07-29T00:00:00Z") -> "2010-07-29 00:00:00.000" (UTC)."""
    if text.endswith("Z") or text.endswith("z"):
        text = text[:-1] + "+00:00"
    moment = datetime.datetime.fromisoformat(text)
    if moment.tzinfo is not None:
        moment = moment.astimezone(datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (moment.microsecond // 1000)


def integer(value, what, row_id):
    if isinstance(value, bool) or not isinstance(value, int):
        if isinstance(value, str) and value.strip().lstrip("+-").isdigit():
            return int(value)
        raise ValueError("row %r: %s is not an integer: %r" % (row_id, what, value))
    return value


def convert_row(entry):
    row_id = integer(entry["id"], "id", entry.get("id"))
    prefix = str(entry["prefix"]).strip()
    # Refuse what the daemon could not use instead of shipping a row that
    # silently never matches.
    try:
        network = ipaddress.ip_network(prefix, strict=False)
    except ValueError as err:
        raise ValueError("row %r: bad prefix %r: %s" % (row_id, prefix, err)) from None
    protocol = str(entry["protocol"])
    if protocol not in ("IPv4", "IPv6") or protocol != "IPv%d" % network.version:
        raise ValueError("row %r: protocol %r does not fit prefix %r" % (row_id, protocol, prefix))
    values = {
        "id": row_id,
        "status": entry["status"],
        "created": table_time(entry["created"]),
        "updated": table_time(entry["updated"]),
        "version": 0,
        "notes": "",
        "protocol": protocol,
        "prefix": prefix,
        "ixlan_id": integer(entry["ixlan_id"], "ixlan_id", row_id),
    }
    return row_id, ",".join(field(name, values[name]) for name in HEADER)


def convert(export):
    entries = export["data"] if isinstance(export, dict) else export
    rows = sorted((convert_row(entry) for entry in entries), key=lambda pair: pair[0])
    ids = [row_id for row_id, _ in rows]
    if len(set(ids)) != len(ids):
        raise ValueError("the export repeats an id")
    lines = [",".join(quoted(name) for name in HEADER)]
    lines.extend(line for _, line in rows)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("export", help="PeeringDB ixpfx JSON export ('-' for standard input)")
    parser.add_argument("-o", "--output", help="CSV file to write (default: standard output)")
    args = parser.parse_args()

    if args.export == "-":
        export = json.load(sys.stdin)
    else:
        with open(args.export, encoding="utf-8") as source:
            export = json.load(source)
    try:
        text = convert(export)
    except (KeyError, ValueError, TypeError) as err:
        print("peeringdb_to_csv: %s" % err, file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="utf-8", newline="\n") as target:
            target.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
