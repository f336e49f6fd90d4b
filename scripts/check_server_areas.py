#!/usr/bin/env python3
"""Keeps the dashboard server's areas apart.

internal/server is a frame (http/) plus one folder per API area. An area
reaches the others only through the Server class that server.h declares,
so a file of one area never includes a header of another, and the frame
includes no area's header at all. server.h, the table of contents that
every area includes, stays free of the HTTP library's header.

usage: check_server_areas.py <source dir>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]')
SOURCE_EXT = ('.h', '.cpp')
NOT_AREAS = {'http', 'testing', 'web', 'webdist'}


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = os.path.join(argv[1], 'internal', 'server')
    folders = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    areas = [d for d in folders if d not in NOT_AREAS]
    errors = []
    for folder in ['http'] + areas:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith(SOURCE_EXT):
                continue
            rel = f'internal/server/{folder}/{name}'
            with open(os.path.join(root, folder, name), errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or not m.group(1).startswith('server/'):
                        continue
                    parts = m.group(1).split('/')
                    other = parts[1] if len(parts) > 2 else None
                    if other in areas and other != folder:
                        who = 'the frame' if folder == 'http' else f'area {folder}'
                        errors.append(f'{rel}:{n}: {who} includes "{m.group(1)}" of area {other}; '
                                      'reach it through a Server member declared in server.h')
    with open(os.path.join(root, 'server.h')) as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m and m.group(1) == 'httplib.h':
                errors.append(f'internal/server/server.h:{n}: includes <httplib.h>; name the request and '
                              'response through "server/http/http_types.h"')
    for e in errors:
        print(e)
    if errors:
        return 1
    print(f'{len(areas)} server areas kept apart')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
