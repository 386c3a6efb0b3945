"""Draw the performance page's figures: korvix beside the `cryptography` package.

Runs bench_mlkem.py and bench_hybrid.py (or reads their saved output), parses
their tables and writes one PNG per benchmark to docs/img/, with both
libraries' times measured in the same run side by side.

    python3 bench/plot_perf.py                   # run the benchmarks, then plot
    python3 bench/plot_perf.py --saved DIR       # plot DIR/bench_mlkem.txt, DIR/bench_hybrid.txt

Needs matplotlib (the `bench` extra); the library itself never imports it.
"""

import argparse
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
BENCHES = {
    "bench_mlkem": "ML-KEM operations",
    "bench_hybrid": "Transit Package (ML-KEM-768 + AES-256-GCM)",
}
# "<operation, padded to 44 characters> <ours> <peer> <ratio>"; '-' where the peer has no figure.
ROW = re.compile(r"^(?P<op>.+?)\s+(?P<ours>\d+(?:\.\d+)?)\s+(?P<peer>\d+(?:\.\d+)?|-)\s+"
                 r"(?P<ratio>\d+(?:\.\d+)?|-)\s*$")


def parse(text):
    """[(operation, ours_us, peer_us or None)] from a benchmark's printed table."""
    rows = []
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            peer = None if m["peer"] == "-" else float(m["peer"])
            rows.append((m["op"].strip(), float(m["ours"]), peer))
    return rows


def run_bench(name):
    out = subprocess.run([sys.executable, str(HERE / f"{name}.py")], cwd=HERE, check=True,
                         capture_output=True, text=True)
    return out.stdout


def plot(rows, title, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [op for op, _, _ in rows]
    ours = [o for _, o, _ in rows]
    peer = [p if p is not None else 0.0 for _, _, p in rows]
    y = range(len(rows))
    fig, ax = plt.subplots(figsize=(8, 0.45 * len(rows) + 1.4), dpi=100)
    h = 0.38
    ax.barh([i - h / 2 for i in y], ours, height=h, label="korvix", color="#3b6ea8")
    ax.barh([i + h / 2 for i in y], peer, height=h, label="cryptography", color="#c7843b")
    for i, (_, _o, p) in enumerate(rows):
        if p is None:
            ax.text(0, i + h / 2, "  (no ML-KEM-512 in cryptography)", va="center", fontsize=7)
    ax.set_yticks(list(y), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("microseconds per call (lower is better)")
    ax.set_title(title, fontsize=10)
    ax.legend(fontsize=8, loc="best")
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--saved", type=pathlib.Path, help="read <bench>.txt files from this folder")
    ap.add_argument("--out", type=pathlib.Path, default=HERE.parent / "docs" / "img")
    args = ap.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    for name, title in BENCHES.items():
        text = (args.saved / f"{name}.txt").read_text() if args.saved else run_bench(name)
        print(text)
        rows = parse(text)
        if not rows:
            raise SystemExit(f"{name}: no table rows found in its output")
        path = args.out / f"perf-{name.removeprefix('bench_')}.png"
        plot(rows, title, path)
        print("wrote", path)


if __name__ == "__main__":
    main()
