"""The benchmark's table: Markdown for the terminal and results.md, and a bar chart when
matplotlib is there."""

import dataclasses
import os


@dataclasses.dataclass
class Row:
    number: int
    workload: str
    target_text: str
    # ratio must be at most (or, when `at_least`, at least) `target`
    target: float
    at_least: bool
    figure: str = ""
    reference: str = ""
    ratio: float = None
    error: str = None
    # Further ratios the row is judged by, beside the first (its memory beside its time, say):
    # (ratio, target, at_least) each; the row meets its target when every one is met.
    also: list = dataclasses.field(default_factory=list)

    def checks(self):
        return [(self.ratio, self.target, self.at_least), *self.also]

    @property
    def ratio_text(self):
        return "; ".join(f"{ratio:.2f}×" for ratio, _, _ in self.checks())

    @property
    def met(self):
        if self.error is not None or any(ratio is None for ratio, _, _ in self.checks()):
            return None
        return all(ratio >= target if at_least else ratio <= target
                   for ratio, target, at_least in self.checks())

    @property
    def verdict(self):
        return {True: "yes", False: "no", None: "failed"}[self.met]


def _cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def table(rows):
    lines = ["| # | Workload | Figure | Reference | Ratio | Target | Met |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        if row.error is not None:
            figure, reference, ratio = "failed", row.reference or "-", "-"
        else:
            figure, reference, ratio = row.figure, row.reference, row.ratio_text
        lines.append("| " + " | ".join(_cell(c) for c in (
            row.number, row.workload, figure, reference, ratio, row.target_text,
            row.verdict)) + " |")
    return "\n".join(lines)


def markdown(rows, meta, details=(), notes=()):
    parts = ["# Benchmark results", ""]
    parts += [f"- {key}: {value}" for key, value in meta]
    parts += ["", table(rows), ""]
    failures = [row for row in rows if row.error is not None]
    if failures:
        parts += ["## Failures", ""]
        parts += [f"- {row.number}: {_cell(row.error)}" for row in failures]
        parts.append("")
    if details:
        parts += ["## Measurements (medians over the rounds, with min and max)", "",
                  "| Measurement | Median | Min | Max | Client CPU per op | Server CPU per op |",
                  "|---|---|---|---|---|---|"]
        parts += ["| " + " | ".join(_cell(c) for c in d) + " |" for d in details]
        parts.append("")
    if notes:
        parts += ["## Notes", ""]
        parts += [f"- {note}" for note in notes]
        parts.append("")
    return "\n".join(parts)


def _score(row):
    """The ratio against its target, so that every target sits at 1 and more is better; the
    worst of them for a row judged by several."""
    scores = []
    for ratio, target, at_least in row.checks():
        if at_least:
            scores.append(ratio / target)
        else:
            scores.append(target / ratio if ratio > 0 else float("inf"))
    return min(max(min(scores), 1e-3), 1e3)    # a log axis takes neither 0 nor infinity


def write_png(rows, path, title):
    """A bar per row: its ratio over its target (1 is the line to pass).  Without matplotlib,
    nothing is written and None comes back."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        return None
    shown = [row for row in rows if row.met is not None]
    if not shown:
        return None
    scores = [_score(row) for row in shown]
    colours = ["#3a8f3a" if row.met else "#c0392b" for row in shown]
    labels = [f"{row.number}. {row.workload}\n{row.ratio_text} (target {row.target_text})"
              for row in shown]
    fig, ax = plt.subplots(figsize=(9, 0.8 + 0.75 * len(shown)))
    ax.barh(range(len(shown)), scores, color=colours)
    ax.axvline(1.0, color="black", linewidth=1, linestyle="--")
    ax.set_yticks(range(len(shown)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_xlabel("ratio relative to its target (right of the dashed line: target met)")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def save(rows, meta, details, notes, folder, title):
    os.makedirs(folder, exist_ok=True)
    md_path = os.path.join(folder, "results.md")
    with open(md_path, "w", encoding="utf-8") as f:
        f.write(markdown(rows, meta, details, notes))
    png_path = write_png(rows, os.path.join(folder, "results.png"), title)
    return md_path, png_path
