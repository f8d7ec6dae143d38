"""The benchmark runner in its smoke mode, so it cannot rot unnoticed (nothing is timed here)."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_bench_quick_run_prints_the_table(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--quick",
                           "--output", str(tmp_path)],
                          capture_output=True, text=True, timeout=600, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line for line in done.stdout.splitlines() if line.startswith("| ")]
    assert rows[0].startswith("| # | Workload |")
    numbers = [int(row.split("|")[1]) for row in rows[1:]]
    # rows in order, each once; a branch may add a row before the one numbered just below it
    assert numbers == sorted(set(numbers)) and numbers[:9] == list(range(1, 10))
    assert "failed" not in done.stdout
    written = (tmp_path / "results.md").read_text(encoding="utf-8")
    assert all(row in written for row in rows)
