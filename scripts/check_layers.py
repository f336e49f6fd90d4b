#!/usr/bin/env python3
"""Catches what the build's link rule cannot see.

The build refuses a package that links a higher layer, but every package
can #include every header (they share one include root), so a header-only
use of a higher or unlinked package would slip through. This reads the table
the configure step wrote (build/halvora_layers.txt: one line per target with
its package, layer, kind, folder and the packages it reaches by linking) and
checks each #include "pkg/..." line of each package's folder against it:
the included package must sit in a lower layer, be reached through a link
(header-only test helpers in a package's testing/ folder need none), and
be allowed for the kind (a disk tool never reaches the drive's own
packages; the desktop app only base, cmdrun and macos). It also checks two
rules the web app and the desktop app keep: a page of the web app never
imports another page, and the app's model/ includes no toolkit header.

usage: check_layers.py <source dir> <layers table>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
TOOLKIT = re.compile(r'^(gtk|gdk|glib|gio|webkit2?|JavaScriptCore|libayatana-appindicator|libnotify)[/.-]')
IMPORT = re.compile(r'''(?:\bfrom\s+|\bimport\s*\(\s*|^\s*import\s+)['"]([^'"]+)['"]''', re.M)
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc')
SKIP_DIRS = {'node_modules', 'web', 'webdist', 'e2e', '.git'}


class Package:
    def __init__(self, name):
        self.name = name
        self.layer = None
        self.kind = '-'
        self.dirs = set()
        self.lib_reach = None  # what the library itself links
        self.all_reach = set()  # what any of its targets (tests too) links


def read_table(path):
    packages, rules = {}, {}
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('#'):
                key, _, value = line[1:].strip().partition(' ')
                rules[key] = value.split()
                continue
            fields = line.split(' ')
            if len(fields) < 5:
                continue
            target, name, layer, kind, folder = fields[:5]
            reach = set(filter(None, fields[5].split(','))) if len(fields) > 5 else set()
            p = packages.setdefault(name, Package(name))
            p.layer = int(layer) if p.layer is None else min(p.layer, int(layer))
            p.kind = kind
            p.dirs.add(folder)
            p.all_reach |= reach
            if target == 'halvora_' + name:
                p.lib_reach = reach
    return packages, rules


def owner_of(rel_path, dir_owner):
    """The package whose folder holds rel_path, the deepest folder winning."""
    best = None
    for d, pkg in dir_owner.items():
        if (rel_path == d or rel_path.startswith(d + '/')) and (best is None or len(d) > len(best[0])):
            best = (d, pkg)
    return best[1] if best else None


def is_test_file(rel_path):
    name = os.path.basename(rel_path)
    return '/testing/' in rel_path or 'test' in name or 'fixture' in name


def check_includes(src, packages, rules, errors):
    dir_owner = {d: p for p in packages.values() for d in p.dirs}
    forbidden = set(rules.get('disk-tool-forbidden', []))
    app_allowed = set(rules.get('app-allowed', []))
    for pkg in packages.values():
        for d in sorted(pkg.dirs):
            for root, subdirs, files in os.walk(os.path.join(src, d)):
                subdirs[:] = sorted(s for s in subdirs if s not in SKIP_DIRS)
                for fname in sorted(files):
                    if not fname.endswith(SOURCE_EXT):
                        continue
                    rel = os.path.relpath(os.path.join(root, fname), src)
                    if owner_of(rel, dir_owner) is not pkg:
                        continue
                    check_file(src, rel, pkg, packages, dir_owner, forbidden, app_allowed, errors)


def check_file(src, rel, pkg, packages, dir_owner, forbidden, app_allowed, errors):
    test_file = is_test_file(rel)
    reach = pkg.all_reach if (test_file or pkg.lib_reach is None) else pkg.lib_reach
    with open(os.path.join(src, rel), errors='replace') as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            inc = m.group(1)
            if '/' not in inc:
                continue
            target = owner_of('internal/' + inc, dir_owner) or owner_of(inc, dir_owner)
            if target is None or target is pkg:
                continue
            where = f'{rel}:{n}: {pkg.name} (layer {pkg.layer}) includes "{inc}" of {target.name} (layer {target.layer})'
            if target.layer >= pkg.layer:
                errors.append(f'{where}: a package uses only lower layers')
            elif pkg.kind == 'disk-tool' and target.name in forbidden:
                errors.append(f'{where}: a disk tool is handed the drive\'s data and never uses {target.name}')
            elif pkg.kind == 'app' and target.kind != 'app' and target.name not in app_allowed:
                errors.append(f'{where}: the desktop app uses only {", ".join(sorted(app_allowed))}')
            elif target.name not in reach and '/testing/' not in inc:
                # A package's testing/ headers are often header-only helpers
                # that need none of its library.
                errors.append(f'{where} without linking it')


def check_app_model(src, errors):
    model = os.path.join(src, 'Halvora', 'model')
    for root, _, files in os.walk(model):
        for fname in sorted(files):
            if not fname.endswith(SOURCE_EXT):
                continue
            path = os.path.join(root, fname)
            with open(path, errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = SYSTEM_INCLUDE.match(line) or INCLUDE.match(line)
                    if m and TOOLKIT.match(m.group(1)):
                        errors.append(f'{os.path.relpath(path, src)}:{n}: the app\'s model includes toolkit header '
                                      f'"{m.group(1)}"; it stays plain C++ so its tests need no display')


def check_pages(src, errors):
    pages = os.path.join(src, 'internal', 'server', 'web', 'src', 'pages')
    if not os.path.isdir(pages):
        return
    for page in sorted(os.listdir(pages)):
        page_dir = os.path.join(pages, page)
        if not os.path.isdir(page_dir):
            continue
        for root, _, files in os.walk(page_dir):
            for fname in sorted(files):
                if not fname.endswith(('.ts', '.tsx')):
                    continue
                path = os.path.join(root, fname)
                with open(path, errors='replace') as f:
                    text = f.read()
                for m in IMPORT.finditer(text):
                    imported = m.group(1)
                    if not imported.startswith('.'):
                        continue
                    resolved = os.path.normpath(os.path.join(root, imported))
                    rel = os.path.relpath(resolved, pages)
                    other = rel.split(os.sep)[0]
                    if not rel.startswith('..') and other != page and os.sep in rel:
                        line = text.count('\n', 0, m.start()) + 1
                        errors.append(f'{os.path.relpath(path, src)}:{line}: page {page} imports page {other} '
                                      f'("{imported}"); share it through widgets/ or lib/')


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src, table = argv[1], argv[2]
    packages, rules = read_table(table)
    errors = []
    check_includes(src, packages, rules, errors)
    check_app_model(src, errors)
    check_pages(src, errors)
    for e in errors:
        print(e)
    if errors:
        print(f'{len(errors)} layer rule violation(s); see the README, "Where things live"', file=sys.stderr)
        return 1
    print(f'layer rule holds for {len(packages)} packages')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
