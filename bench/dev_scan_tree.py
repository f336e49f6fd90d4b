#!/usr/bin/env python3
"""Makes a fake home for the developer scan benchmark: 200 projects over
three roots (Projects, Code, dev), each a node, Rust, Python or CMake
project with its artifact folder (node_modules, target, .venv, build) and
sources; about 150,000 files in all. The same seed makes the same tree.

usage: dev_scan_tree.py <home> [seed] [git-projects]
The first git-projects projects become git repositories (artifacts ignored).
"""
import os
import random
import subprocess
import sys

KINDS = [
    ('package.json', 'node_modules'),
    ('Cargo.toml', 'target'),
    ('requirements.txt', '.venv'),
    ('CMakeLists.txt', 'build'),
]


def write(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(rng.randbytes(size))


def tree(base, files, rng, depth=3, fanout=6):
    for i in range(files):
        parts = [f'd{rng.randrange(fanout)}' for _ in range(rng.randrange(depth + 1))]
        write(os.path.join(base, *parts, f'f{i}.dat'), rng.choice([200, 900, 3000, 9000, 30000]), rng)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    home = argv[1]
    rng = random.Random(int(argv[2]) if len(argv) > 2 else 7)
    git_projects = int(argv[3]) if len(argv) > 3 else 0
    roots = [os.path.join(home, r) for r in ('Projects', 'Code', 'dev')]
    for n in range(200):
        marker, artifact = KINDS[n % len(KINDS)]
        project = os.path.join(roots[n % 3], f'p{n:03d}')
        write(os.path.join(project, marker), 64, rng)
        tree(os.path.join(project, 'src'), rng.randrange(40, 120), rng)
        tree(os.path.join(project, artifact), rng.randrange(500, 1000), rng, depth=4)
        if n < git_projects:
            write(os.path.join(project, '.gitignore'), 0, rng)
            with open(os.path.join(project, '.gitignore'), 'w') as f:
                f.write(artifact + '/\n')
            subprocess.run(['git', 'init', '-q', project], check=True)
    print(' '.join(roots))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
