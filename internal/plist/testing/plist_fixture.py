#!/usr/bin/env python3
"""Test fixtures for property-list readers, written by Python's own plistlib.

  plist_fixture.py write        reads a Python list of (path, "xml"|"binary",
                                value) from stdin and writes each file
  plist_fixture.py json PATH... prints, one line per path, what plistlib reads
                                from it as JSON with every number a float,
                                or REFUSED when it has no JSON form

Values are Python expressions; datetime, nan and inf are in scope so that
fixtures can hold dates and odd reals. Batches keep the interpreter's start
(slow on a loaded machine) to one per call.
"""
import datetime
import json
import math
import os
import plistlib
import sys


def floats(v):
    if isinstance(v, bool):
        return v
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, dict):
        return {k: floats(x) for k, x in v.items()}
    if isinstance(v, list):
        return [floats(x) for x in v]
    return v


def as_json(path):
    with open(path, "rb") as f:
        value = plistlib.load(f)
    try:
        return json.dumps(floats(value), allow_nan=False)
    except (TypeError, ValueError):
        return "REFUSED"


def main():
    if sys.argv[1] == "json":
        for path in sys.argv[2:]:
            print(as_json(path))
        return
    scope = {"datetime": datetime, "nan": math.nan, "inf": math.inf}
    for path, fmt, value in eval(sys.stdin.read(), scope):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML if fmt == "xml" else plistlib.FMT_BINARY,
                          sort_keys=False)


main()
