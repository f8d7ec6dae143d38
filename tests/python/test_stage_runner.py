"""make test's stage runner (tools/stages.py) on a scratch Makefile of tiny stages: a failure
still fails the run and shows its log's end, the stages after it still run (but not after a
set-up stage), and each reason a test was skipped is printed once however many stages met it."""

import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")

SKIPPING_TESTS = textwrap.dedent("""\
    import pytest

    @pytest.mark.parametrize("n", range(3))
    def test_needs_a_newer_python(n):
        pytest.skip("needs a newer Python")

    def test_runs():
        pass
""")


@pytest.fixture
def scratch(tmp_path):
    (tmp_path / "test_scratch.py").write_text(SKIPPING_TESTS)
    pytest_run = f"{sys.executable} -m pytest -q -p no:cacheprovider test_scratch.py"
    recipes = {
        "fine": "@echo fine",
        "skips": pytest_run,
        "fails": "@for i in $$(seq 1 200); do echo output line $$i; done; exit 3",
        "after": "@echo the stage after",
        "build": "@echo cannot build; exit 1",
    }
    (tmp_path / "Makefile").write_text(f".PHONY: {' '.join(recipes)}\n" + "".join(
        f"{name}:\n\t{recipe}\n" for name, recipe in recipes.items()))
    return tmp_path


def run_stages(folder, *stages):
    return subprocess.run([sys.executable, str(ROOT / "tools" / "stages.py"), *stages],
                          cwd=folder, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def test_a_failing_stage_fails_the_run_and_shows_its_end(scratch):
    done = run_stages(scratch, "fine", "skips", "fails", "after", "skips")
    out = done.stdout
    assert done.returncode == 1, out + done.stderr
    assert re.search(r"fails +\.\.\. FAILED", out) and re.search(r"after +\.\.\. ok", out)
    assert "output line 200" in out and "output line 1\n" not in out
    # Every line of every stage is kept.
    log = (scratch / "build" / "test-logs" / "fails.log").read_text()
    assert "output line 1\n" in log and "output line 200" in log
    assert "the stage after" in (scratch / "build" / "test-logs" / "after.log").read_text()
    summary = out[out.index("==== make test: summary"):]
    assert re.search(r"FAILED +fails", summary) and "make test FAILED" in summary
    assert "pytest 1 passed, 3 skipped" in summary
    # The reason once, with the count of the two stages that met it.
    assert summary.count("needs a newer Python") == 1
    assert "[skips 6]" in summary


def test_the_stages_after_a_failed_build_are_not_run(scratch):
    done = run_stages(scratch, "fine", "build", "after")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "cannot build" in done.stdout
    assert re.search(r"not run +after", done.stdout)
    assert not (scratch / "build" / "test-logs" / "after.log").exists()


def test_all_stages_passing_pass(scratch):
    done = run_stages(scratch, "fine", "skips")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "make test passed: 2 stages" in done.stdout
