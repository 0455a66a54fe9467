"""bench/run-all: every script run, its ratio lines collected into one table."""
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUN_ALL = ROOT / "bench" / "run-all"

SCRIPTS = {
    # two ratio lines in the kit's own shape, names with spaces and a "|"
    "two.py": """
        import sys; sys.path.insert(0, {bench!r})
        import benchkit
        benchkit.progress("measuring")
        benchkit.ratio("walk of a | b", 1000, 0.002, "python", 0.005)
        print("a line that is no ratio")
        benchkit.ratio("size 5 in the name", "5k", 0.004, "re module", 0.001)
        # sizes holding blanks, and fields wider than their columns
        benchkit.ratio("configuration snapshots", "2500 lines", 0.001, "python ==", 0.002)
        benchkit.ratio("a comparison named longer than its column of forty", "500tc x 40tok", 0.002,
                       "a reference wider than twelve", 0.001)
        benchkit.ratio("by size", "", 0.001, "python", 0.003)
        print("ratio: written by hand, 3 against 4")
        """,
    "none.py": "print('measured, nothing compared')",
    "broken.py": """
        import sys; sys.path.insert(0, {bench!r})
        import benchkit
        benchkit.ratio("before the failure", 10, 0.001, "python", 0.001)
        benchkit.same(1, 2, "answers")
        """,
    "silent.py": "import time; time.sleep(60)",
}


def test_table_of_every_scripts_ratios_and_of_those_without(tmp_path):
    paths = []
    for name, text in SCRIPTS.items():
        (tmp_path / name).write_text(textwrap.dedent(text.format(bench=str(ROOT / "bench"))))
        paths.append(str(tmp_path / name))
    r = subprocess.run([sys.executable, str(RUN_ALL), "--timeout", "3", "--table", str(tmp_path / "t.md"), *paths],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    t = str(tmp_path)
    assert r.stdout.splitlines() == [
        "| script | comparison | size | ratio |",
        "| --- | --- | --- | --- |",
        f"| {t}/two.py | walk of a \\| b (against python) | 1000 | 2.50x |",
        f"| {t}/two.py | size 5 in the name (against re module) | 5k | 0.25x |",
        f"| {t}/two.py | configuration snapshots (against python ==) | 2500 lines | 2.00x |",
        f"| {t}/two.py | a comparison named longer than its column of forty (against a reference wider than twelve)"
        " | 500tc x 40tok | 0.50x |",
        f"| {t}/two.py | by size (against python) |  | 3.00x |",
        f"| {t}/two.py | unread ratio line: written by hand, 3 against 4 |  |  |",
        f"| {t}/none.py | no ratio lines | | |",
        f"| {t}/broken.py | before the failure (against python) | 10 | 1.00x |",
        f"| {t}/broken.py | failed (exit 1) | | |",
        f"| {t}/silent.py | stopped after 3 s | | |",
    ]
    assert (tmp_path / "t.md").read_text() == r.stdout
    # the scripts' own output is shown as they run
    assert "... measuring" in r.stderr and "a line that is no ratio" in r.stderr


def test_unknown_script_is_named():
    r = subprocess.run([sys.executable, str(RUN_ALL), "no-such-bench"], capture_output=True, text=True, timeout=30)
    assert r.returncode != 0 and "no-such-bench.py" in r.stderr
