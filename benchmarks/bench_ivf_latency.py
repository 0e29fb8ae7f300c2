"""Single-query latency of IVF-Flat at 1M x 128, nlist 4,000, k 10.

Builds (once, cached under the temporary directory) an IVF-Flat index of a
Gaussian mixture of 1,000,000 x 128 (1,000 centres, spread 1; see
datasets.clustered), nlist 4,000, and its 2,000 queries, then times single
`IVFIndex.query(q, 10)` calls one by one at nprobe 1, 2, 4 and 8 and prints
their p50 and p99 in microseconds. A tiny index (dim 8, 1,000 rows, nlist
100, nprobe 1) answering k = 1 shows the fixed cost of a call through the
binding.

With --baseline-python PATH (or VORN_BASELINE_PYTHON), an interpreter whose
vorn is a previous release, both builds run the same worker in fresh
subprocesses, alternately, on the same index file, and the ratios (this build
over the previous one, median over rounds) are printed too.

Usage: python benchmarks/bench_ivf_latency.py [--rounds 3] [--queries 2000]
       [--baseline-python PATH] [--cache DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

N, DIM, NLIST, CENTRES, K = 1_000_000, 128, 4_000, 1_000, 10
NPROBES = (1, 2, 4, 8)
TRAIN_ROWS = 200_000


def default_cache() -> Path:
    return Path(tempfile.gettempdir()) / "vorn_bench_ivf_latency"


def ensure_index(cache: Path, n_queries: int) -> tuple[Path, Path]:
    """The cached index file and queries, built on first use by this build."""
    cache.mkdir(parents=True, exist_ok=True)
    index_path = cache / f"ivf_flat_{N}x{DIM}_nlist{NLIST}.vorn"
    query_path = cache / f"queries_{N}x{DIM}_{n_queries}.npy"
    if index_path.exists() and query_path.exists():
        return index_path, query_path
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from datasets import clustered

    # The queries come from the same generator after the base rows, so the
    # base is drawn again even when only the queries are missing.
    base, queries = clustered(N, DIM, n_queries, centers=CENTRES, spread=1.0, seed=0)
    if not index_path.exists():
        import vorn

        print(f"building the {N:,} x {DIM} index (nlist {NLIST:,}) into {cache} ...", flush=True)
        t0 = time.perf_counter()
        ivf = vorn.IVFIndex(DIM, NLIST, 1)
        ivf.train(base[:TRAIN_ROWS], max_iters=8, seed=1)
        ivf.add(base)
        ivf.save(str(index_path))
        print(f"  built in {time.perf_counter() - t0:.0f} s", flush=True)
    np.save(query_path, queries)
    return index_path, query_path


def percentiles(samples_ns: list[int]) -> tuple[float, float]:
    s = sorted(samples_ns)
    return s[len(s) // 2] / 1e3, s[min(len(s) - 1, int(0.99 * (len(s) - 1)))] / 1e3


def steady(fn, seconds: float = 0.25) -> None:
    """Calls fn for a while first: right after an idle spell, or inside
    OpenBLAS's spinning window, the next calls run slower (see
    docs/performance.md, How it is measured)."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        fn()


def worker(index_path: str, query_path: str) -> dict:
    import vorn

    ivf = vorn.load(index_path)
    queries = np.load(query_path)
    rows = [np.ascontiguousarray(q) for q in queries]
    out: dict[str, list[float]] = {}
    clock = time.perf_counter_ns
    for nprobe in NPROBES:
        ivf.nprobe = nprobe
        steady(lambda: ivf.query(rows[0], K))
        samples = []
        for q in rows:
            t0 = clock()
            ivf.query(q, K)
            samples.append(clock() - t0)
        out[f"nprobe {nprobe}"] = list(percentiles(samples))
    # The fixed cost of one call: a tiny index, k = 1.
    rng = np.random.default_rng(3)
    tiny_rows = rng.standard_normal((1000, 8), dtype=np.float32)
    tiny = vorn.IVFIndex(8, 100, 1)
    tiny.train(tiny_rows, seed=1)
    tiny.add(tiny_rows)
    q = np.ascontiguousarray(tiny_rows[0])
    steady(lambda: tiny.query(q, 1))
    samples = []
    for _ in range(5000):
        t0 = clock()
        tiny.query(q, 1)
        samples.append(clock() - t0)
    out["tiny index, k 1"] = list(percentiles(samples))
    return out


def run_worker(python: str, index_path: Path, query_path: Path) -> dict:
    env = dict(os.environ)
    args = [python, str(Path(__file__).resolve()), "--worker", str(index_path), str(query_path)]
    res = subprocess.run(args, env=env, capture_output=True, text=True, cwd="/")
    if res.returncode != 0:
        raise RuntimeError(f"{python} worker failed:\n{res.stderr[-2000:]}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", nargs=2, metavar=("INDEX", "QUERIES"), help=argparse.SUPPRESS)
    ap.add_argument("--rounds", type=int, default=3, help="alternating worker runs per build")
    ap.add_argument("--queries", type=int, default=2000, help="single queries timed per nprobe")
    ap.add_argument("--cache", type=Path, default=default_cache(), help="where the index is cached")
    ap.add_argument("--baseline-python", default=os.environ.get("VORN_BASELINE_PYTHON"),
                    help="interpreter whose vorn is the previous release (default: $VORN_BASELINE_PYTHON)")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(*args.worker)))
        return

    index_path, query_path = ensure_index(args.cache, args.queries)
    baseline = args.baseline_python
    if baseline and not Path(baseline).exists():
        print(f"[skip] previous release: {baseline} not found")
        baseline = None
    cur: list[dict] = []
    old: list[dict] = []
    for r in range(max(1, args.rounds)):
        cur.append(run_worker(sys.executable, index_path, query_path))
        if baseline:
            old.append(run_worker(baseline, index_path, query_path))
        print(f"  round {r + 1} of {args.rounds} done", flush=True)

    print(f"\nSingle IVFIndex.query, {N:,} x {DIM}, nlist {NLIST:,}, k {K} (tiny: dim 8, k 1); microseconds, "
          f"median over {len(cur)} runs of {args.queries:,} queries each")
    head = f"{'':18s} {'p50':>8s} {'p99':>8s}"
    if old:
        head += f" {'prev p50':>9s} {'prev p99':>9s} {'p50 ratio':>10s} {'p99 ratio':>10s}"
    print(head)
    for key in cur[0]:
        p50 = statistics.median(c[key][0] for c in cur)
        p99 = statistics.median(c[key][1] for c in cur)
        line = f"{key:18s} {p50:8.1f} {p99:8.1f}"
        if old:
            o50 = statistics.median(o[key][0] for o in old)
            o99 = statistics.median(o[key][1] for o in old)
            r50 = statistics.median(c[key][0] / o[key][0] for c, o in zip(cur, old))
            r99 = statistics.median(c[key][1] / o[key][1] for c, o in zip(cur, old))
            line += f" {o50:9.1f} {o99:9.1f} {r50:9.2f}x {r99:9.2f}x"
        print(line)
    if not baseline:
        print("[skip] ratios against a previous release: no baseline interpreter "
              "(--baseline-python or VORN_BASELINE_PYTHON)")


if __name__ == "__main__":
    main()
