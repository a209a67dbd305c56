#!/usr/bin/env python3
"""The cost of the program's hooks on a real `claude -p` turn: the same one-turn run of the
real Claude Code (scripts/setup's cache) against the fake model server, with the installed
managed settings (Stop and SessionEnd run `quorvane hook claude`) and without them, in
alternating pairs after one warm-up pair. Prints the medians and their ratio; the install,
the sandbox and the mount namespace are tests/realclients' own.

  bench/realclients_hooks_bench.py [--runs 10] [--build build/native]     (as root)
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser()
ap.add_argument("--runs", type=int, default=10)
ap.add_argument("--build", default=os.path.join(ROOT, "build/native"))
args = ap.parse_args()
sys.exit(subprocess.run([sys.executable, os.path.join(ROOT, "tests/realclients/realclients.py"),
                         "--build", args.build, "--bench", str(max(1, args.runs))]).returncode)
