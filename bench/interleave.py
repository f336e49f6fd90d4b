#!/usr/bin/env python3
"""Runs commands in turn, round after round, and prints the median wall,
user and system time of each: on a shared machine a burst of load then
falls on every command alike instead of on one.

  bench/interleave.py ROUNDS NAME 'COMMAND' [NAME 'COMMAND' ...]

One warm-up round first (not counted). Each command's output is thrown
away; its CPU is its own and its threads' (wait4). The load average is
printed before and after.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def run(argv):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    return wall, ru.ru_utime, ru.ru_stime


def main():
    rounds = int(sys.argv[1])
    pairs = sys.argv[2:]
    cmds = [(pairs[i], shlex.split(pairs[i + 1])) for i in range(0, len(pairs), 2)]
    print("load before: " + " ".join(open("/proc/loadavg").read().split()[:3]))
    for _, argv in cmds:
        run(argv)
    got = {name: [] for name, _ in cmds}
    for _ in range(rounds):
        for name, argv in cmds:
            got[name].append(run(argv))
    print("load after:  " + " ".join(open("/proc/loadavg").read().split()[:3]))
    print(f"medians of {rounds} interleaved rounds:")
    for name, _ in cmds:
        w = statistics.median(x[0] for x in got[name])
        u = statistics.median(x[1] for x in got[name])
        s = statistics.median(x[2] for x in got[name])
        c = statistics.median(x[1] + x[2] for x in got[name])
        print(f"  {name:14s} wall {w:6.3f} s   user {u:6.3f} s   sys {s:6.3f} s   cpu {c:6.3f} s")


if __name__ == "__main__":
    main()
