#!/usr/bin/env python3
"""Hand-made mutation testing: applies each mutant of a list to the source tree, builds, runs the
tests of its area and restores the file, always (also on Ctrl-C or a failed build).

A mutant list is plain text; blank lines and lines starting with '#' are ignored. Each mutant is
four lines:

    @ <label>[|<label>...] <file relative to the tree> [equivalent|unreachable]
    - <original text, exactly once in the file>
    + <replacement text>
    <blank line>

A mutant marked equivalent behaves as the original in every run (a comment above it says why); one
marked unreachable differs only in a state the platform never produces, or only inside a window
no deterministic test can stop a thread in. Both are run and listed, but left out of the survival
rate; the rate with them is printed too.

In the texts, the two characters \\n stand for a line break. A mutant whose original text is not
found exactly once is reported as stale and not counted. A mutant that does not build is counted
as killed by the compiler and reported apart. Only the programs of the mutant's labels are built
for it. The build directory must already be configured.

    scripts/mutate.py scripts/mutants.txt --build build/debug [--jobs 4] [--only 3,7]
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

BACKUP = ".mutate-orig"  # suffix of the copy of a file's original text while a mutant is applied


def parse(path):
    mutants = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip() or line.startswith("#"):
            i += 1
            continue
        m = re.match(r"^@ (\S+) (\S+)(?:\s+(equivalent|unreachable))?\s*$", line)
        if not m or i + 2 >= len(lines) or not lines[i + 1].startswith("- ") or not lines[i + 2].startswith("+ "):
            sys.exit(f"{path}:{i + 1}: expected '@ label file', '- original', '+ replacement'")
        unescape = lambda s: s.replace("\\n", "\n")
        mutants.append({"line": i + 1, "labels": m.group(1), "file": m.group(2), "mark": m.group(3) or "",
                        "old": unescape(lines[i + 1][2:]), "new": unescape(lines[i + 2][2:])})
        i += 3
    return mutants


def label_targets(build, labels):
    """The programs the tests of labels run, as build targets; empty: build everything."""
    out = subprocess.run(["ctest", "--test-dir", build, "-N", "-L", labels, "--show-only=json-v1"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return []
    build_dir = os.path.realpath(build)
    targets = set()
    for test in json.loads(out.stdout).get("tests", []):
        command = test.get("command") or []
        if command and os.path.realpath(command[0]).startswith(build_dir + os.sep):
            targets.add(os.path.basename(command[0]))
    return sorted(targets)


def run(cmd, log, timeout):
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"\n$ {' '.join(cmd)}\n")
        out.flush()
        try:
            return subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            out.write("(timed out)\n")
            return 124


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mutants")
    ap.add_argument("--build", default="build/debug", help="a configured build directory")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default="", help="comma-separated mutant numbers (1-based) to run")
    ap.add_argument("--log", default=None, help="build and test output (default: <build>/mutate.log)")
    ap.add_argument("--timeout", type=int, default=900, help="seconds for one label's tests")
    args = ap.parse_args()

    # The tree is the one this script lives in (a plain copy of the tree works too).
    os.chdir(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    mutants = parse(args.mutants)
    only = {int(x) for x in args.only.split(",") if x}
    log = args.log or os.path.join(args.build, "mutate.log")
    open(log, "w").close()

    # The file being mutated and its original text; restored on every way out. The original is also
    # kept on disk beside it (<file>.mutate-orig) until restored, so that a run killed outright
    # (SIGKILL, a power cut) leaves the copy, which the next run puts back before anything else.
    current = {}

    def restore():
        for path, text in current.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            if os.path.exists(path + BACKUP):
                os.remove(path + BACKUP)
        current.clear()

    def on_signal(signum, frame):
        restore()
        sys.exit(128 + signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    for m in mutants:
        left = m["file"] + BACKUP
        if os.path.exists(left):
            print(f"restoring {m['file']} from {left}, left by an interrupted run", flush=True)
            os.replace(left, m["file"])

    results = []
    targets_of = {}  # label -> the programs its tests run
    try:
        # A clean build first, so a failure below belongs to the mutant.
        if run(["cmake", "--build", args.build, "-j", str(args.jobs)], log, None) != 0:
            sys.exit(f"the unmutated tree does not build; see {log}")
        for n, m in enumerate(mutants, 1):
            if only and n not in only:
                continue
            with open(m["file"], encoding="utf-8") as f:
                text = f.read()
            if text.count(m["old"]) != 1:
                results.append((n, m, "stale", 0.0))
                print(f"[{n:2}] stale      {m['file']}: original found {text.count(m['old'])} times", flush=True)
                continue
            start = time.time()
            current[m["file"]] = text
            with open(m["file"] + BACKUP, "w", encoding="utf-8") as f:
                f.write(text)
            with open(m["file"], "w", encoding="utf-8") as f:
                f.write(text.replace(m["old"], m["new"]))
            if m["labels"] not in targets_of:
                targets_of[m["labels"]] = label_targets(args.build, m["labels"])
            build = ["cmake", "--build", args.build, "-j", str(args.jobs)]
            if targets_of[m["labels"]]:
                build += ["--target"] + targets_of[m["labels"]]
            if run(build, log, None) != 0:
                verdict = "no-build"
            else:
                rc = run(["ctest", "--test-dir", args.build, "-j", str(args.jobs), "-L", m["labels"],
                          "--timeout", "300"], log, args.timeout)
                verdict = "killed" if rc != 0 else "SURVIVED"
            restore()
            took = time.time() - start
            results.append((n, m, verdict, took))
            print(f"[{n:2}] {verdict:10} {m['labels']:12} {m['file']}:{m['line']} {m['mark']} ({took:.0f} s)",
                  flush=True)
    finally:
        restore()
        # Leave the build matching the restored tree.
        run(["cmake", "--build", args.build, "-j", str(args.jobs)], log, None)

    ran = [r for r in results if r[2] in ("killed", "SURVIVED")]
    counted = [r for r in ran if not r[1]["mark"]]
    survived = [r for r in counted if r[2] == "SURVIVED"]
    marked = [r for r in ran if r[1]["mark"]]
    nobuild = [r for r in results if r[2] == "no-build"]
    stale = [r for r in results if r[2] == "stale"]
    all_survived = [r for r in ran if r[2] == "SURVIVED"]
    print(f"\n{len(counted)} mutants counted: {len(survived)} survived "
          f"({100.0 * len(survived) / max(1, len(counted)):.1f}%); {len(marked)} marked equivalent or "
          f"unreachable left out (with them: {len(all_survived)} of {len(ran)}, "
          f"{100.0 * len(all_survived) / max(1, len(ran)):.1f}%); {len(nobuild)} did not build, {len(stale)} stale")
    for n, m, _, _ in survived:
        print(f"  survived [{n}] {m['file']}: {m['old'].strip()!r} -> {m['new'].strip()!r}")
    for n, m, verdict, _ in marked:
        print(f"  {m['mark']} [{n}] {verdict}: {m['file']}: {m['old'].strip()!r} -> {m['new'].strip()!r}")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
