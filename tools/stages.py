"""`make test`'s runner: each stage is `make STAGE`, its whole output kept in
build/test-logs/STAGE.log, and one line printed for it as it ends; a failing stage's tail is
printed at once. At the end: a summary of every stage (its time and its tests' counts), each
reason a test was skipped printed once with the stages it applied to, and the exit status,
non-zero when any stage failed.

Stages after a failure still run, so that one run shows every failing stage, except after the
set-up stages (STOP_AFTER_FAILURE), on which all others stand.

Standard library only, Python 3.9: it runs on the system's Python before any virtualenv exists.
"""

import argparse
import collections
import os
import re
import shlex
import signal
import subprocess
import sys
import time

LOG_DIR = os.path.join("build", "test-logs")
TAIL_LINES = 60
STOP_AFTER_FAILURE = {"deps", "venv", "build", "tools"}

# pytest's closing line ("702 passed, 1 skipped in 110.77s (0:01:50)", with or without the
# "=" rule) and its skip reasons under -rs ("SKIPPED [3] tests/python/test_x.py:12: reason").
PYTEST_SUMMARY = re.compile(
    r"^=*\s*((?:\d+ (?:passed|failed|skipped|errors?|xfailed|xpassed|deselected|warnings?)"
    r"(?:, )?)+) in [\d.]+s")
PYTEST_SKIP = re.compile(r"^SKIPPED \[(\d+)\] ([^:]+:\d+): (.*)$")
# A Python the stage runs pytest under, as pytest-versions announces it.
PYTEST_SECTION = re.compile(r"^== the pytest suite under (\S+)")
# ctest's closing line, and the tests it reports as not run.
CTEST_SUMMARY = re.compile(r"^\d+% tests passed(?:, \d+ tests? failed)? out of \d+")
CTEST_NOT_RUN = re.compile(r"^\s*\d+ - (\S+) \((Skipped|Disabled)\)")
# GoogleTest's account of a skip, in ctest's log of every test's output.
GTEST_SKIPPED_AT = re.compile(r"^(\S+:\d+): Skipped$")
GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)")
# A fuzzer's closing line in fuzz/run.sh's output.
FUZZ_DONE = re.compile(r"^(\w+_fuzz): #\d+\s+DONE\b")
CTEST_BUILD_DIRS = {"ctest": "build/cpp", "ctest-sanitize": "build/cpp-asan",
                    "ctest-tsan": "build/cpp-tsan"}


def duration(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 60}m{seconds % 60:02d}s" if seconds >= 60 else f"{seconds}s"


def gtest_skip_reasons(build_dir):
    """{test name: (where, reason)} from ctest's record of the last run's output."""
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    reasons = {}
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return reasons
    test = None
    for i, line in enumerate(lines):
        run = GTEST_RUN.match(line)
        if run:
            test = run.group(1)
            continue
        at = GTEST_SKIPPED_AT.match(line)
        if at and test:
            reason = lines[i + 1].strip() if i + 1 < len(lines) else ""
            if reason.startswith("[  SKIPPED ]"):
                reason = "(no reason given)"
            reasons[test] = (os.path.relpath(at.group(1)) if at.group(1).startswith("/")
                             else at.group(1), reason)
    return reasons


def read_results(stage, log_path):
    """(the stage's counts, as short texts; its skips as [(where, reason, count, label)])."""
    counts, skips = [], []
    label = stage
    not_run = []
    fuzzers = 0
    with open(log_path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            section = PYTEST_SECTION.match(line)
            if section:
                version = re.search(r"python(\d+\.\d+)", section.group(1))
                label = f"{stage} {version.group(1) if version else section.group(1)}"
                continue
            summary = PYTEST_SUMMARY.match(line)
            if summary:
                text = summary.group(1).rstrip(", ")
                counts.append(f"{label}: pytest {text}" if label != stage else f"pytest {text}")
                continue
            skip = PYTEST_SKIP.match(line)
            if skip:
                skips.append((skip.group(2), skip.group(3), int(skip.group(1)), label))
                continue
            if CTEST_SUMMARY.match(line):
                counts.append("ctest " + line.strip())
                continue
            if FUZZ_DONE.match(line):
                fuzzers += 1
                continue
            missing = CTEST_NOT_RUN.match(line)
            if missing:
                not_run.append((missing.group(1), missing.group(2)))
    if fuzzers:
        counts.append(f"{fuzzers} fuzzers ran to their end")
    if not_run:
        reasons = gtest_skip_reasons(CTEST_BUILD_DIRS.get(stage, ""))
        for test, how in not_run:
            where, reason = reasons.get(test, (test, how.lower()))
            skips.append((where, f"{test}: {reason}", 1, stage))
        counts.append(f"{len(not_run)} skipped")
    return counts, skips


def tail(path, lines):
    with open(path, errors="replace") as f:
        return collections.deque(f, maxlen=lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--make", default=os.environ.get("MAKE", "make"))
    parser.add_argument("stages", nargs="+")
    args = parser.parse_args()
    os.makedirs(LOG_DIR, exist_ok=True)
    env = dict(os.environ)
    # Every skip with its reason in the log, for the summary; failures' details as pytest
    # prints them by default.
    env["PYTEST_ADDOPTS"] = (env.get("PYTEST_ADDOPTS", "") + " -rfEs").strip()

    started = time.monotonic()
    results = []  # (stage, ok, seconds, counts)
    all_skips = []
    width = max(len(s) for s in args.stages)
    print(f"make test: {len(args.stages)} stages, each one's output in {LOG_DIR}/STAGE.log")
    for number, stage in enumerate(args.stages, 1):
        log_path = os.path.join(LOG_DIR, stage + ".log")
        print(f"[{number:2}/{len(args.stages)}] {stage:<{width}} ...", end="", flush=True)
        begun = time.monotonic()
        with open(log_path, "w") as log:
            child = subprocess.Popen([*shlex.split(args.make), "--no-print-directory", stage],
                                     stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
            try:
                code = child.wait()
            except KeyboardInterrupt:
                child.send_signal(signal.SIGINT)
                child.wait()
                print(f"\ninterrupted; the stage's output so far is in {log_path}")
                return 130
        seconds = time.monotonic() - begun
        counts, skips = read_results(stage, log_path)
        all_skips.extend(skips)
        ok = code == 0
        results.append((stage, ok, seconds, counts))
        status = "ok" if ok else f"FAILED (exit {code})"
        print(f" {status}, {duration(seconds)}" + (f": {'; '.join(counts)}" if counts else ""))
        if not ok:
            print(f"---- the last {TAIL_LINES} lines of {log_path}:")
            sys.stdout.writelines(tail(log_path, TAIL_LINES))
            print("----")
            if stage in STOP_AFTER_FAILURE:
                print(f"the stages after {stage} need it: not run")
                break

    print()
    print("==== make test: summary")
    for stage, ok, seconds, counts in results:
        print(f"  {'ok    ' if ok else 'FAILED'} {stage:<{width}} {duration(seconds):>7}"
              + (f"  {'; '.join(counts)}" if counts else ""))
    for stage in args.stages[len(results):]:
        print(f"  {'not run':<6} {stage}")
    if all_skips:
        print("  skipped tests, each reason once (how many, under which stages):")
        by_reason = {}
        for where, reason, count, label in all_skips:
            places, labels = by_reason.setdefault(reason, ({}, {}))
            places[where] = None
            labels[label] = labels.get(label, 0) + count
        for reason in sorted(by_reason):
            places, labels = by_reason[reason]
            spread = ", ".join(f"{label} {count}" for label, count in labels.items())
            shown = list(places)[:3]
            more = f" and {len(places) - 3} more" if len(places) > 3 else ""
            print(f"    {reason}\n        [{spread}] at {', '.join(shown)}{more}")
    failed = [stage for stage, ok, _, _ in results if not ok]
    total = duration(time.monotonic() - started)
    if failed or len(results) < len(args.stages):
        print(f"==== make test FAILED in {total}: {', '.join(failed)}"
              f" (logs in {LOG_DIR}/)")
        return 1
    print(f"==== make test passed: {len(results)} stages in {total}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
