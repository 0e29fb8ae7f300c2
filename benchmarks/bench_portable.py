"""The portable kernels against the AVX2 ones, and the AVX2 path against a
previous release.

vorn picks its kernels once per process (vorn.kernel_isa), so each side runs
in a child process of its own: one as it is, one with AVX2 and FMA masked
(VORN_TEST_MASK_CPU_FEATURES=avx2,fma: the portable kernels; OpenBLAS keeps
its own choice), alternating, and every figure is the median over the rounds.
With --baseline-python, a third child runs the same work on that
interpreter's vorn (the previous release), so the AVX2 path is checked
against it in the same run.

Data: a Gaussian mixture (100k x 128, L2), MNIST (9k x 784, L2) and the
docstring embeddings (40k x 128, cosine) from ../shared/data (each skipped
with a message when absent). Per data set: flat batch, flat single, IVF-Flat
batch and single, IVF-PQ batch (M 16, ADC; precomputed tables under L2).

    python benchmarks/bench_portable.py [--quick] [--rounds N] [--baseline-python PATH]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from datasets import blas_info, clustered, docstrings, env_note, mnist  # noqa: E402

MASK = "avx2,fma"


def rate(fn, count: int, repeat: int = 3) -> float:
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return count / statistics.median(times)


def data_sets(quick: bool):
    n = 30_000 if quick else 100_000
    base, queries = clustered(n, 128, 1000, seed=11)
    yield "mixture", base, queries, "l2"
    real = mnist()
    if real is not None:
        yield "MNIST", real[0], real[1], "l2"
    text = docstrings(n_queries=1000)
    if text is not None:
        yield "docstrings", text[0], text[1], "cosine"


def worker(quick: bool) -> dict:
    import vorn

    out = {"isa": getattr(vorn, "kernel_isa", "avx2")}  # releases before the dispatch ran AVX2 only
    for name, base, queries, metric in data_sets(quick):
        dim = base.shape[1]
        nlist = int(4 * np.sqrt(base.shape[0]))
        single = queries[:200]
        flat = vorn.FlatIndex(dim, metric=metric)
        flat.add(base)
        out[f"{name}: flat batch"] = rate(lambda: flat.batch_query(queries, 10), len(queries))
        out[f"{name}: flat single"] = rate(lambda: [flat.query(q, 10) for q in single], len(single))
        ivf = vorn.IVFIndex(dim, nlist, 16, metric=metric)
        ivf.train(base, max_iters=10, seed=1)
        ivf.add(base)
        out[f"{name}: IVF-Flat batch, nprobe 16"] = rate(lambda: ivf.batch_query(queries, 10), len(queries))
        out[f"{name}: IVF-Flat single, nprobe 16"] = rate(lambda: [ivf.query(q, 10) for q in single], len(single))
        pq = vorn.IVFIndex(dim, nlist, 16, metric=metric)
        pq.enable_pq(16, 256)
        if metric == "l2":  # the inner-product metrics share one table across lists already
            pq.precomputed_tables = True
        pq.train(base, max_iters=10, seed=1)
        pq.add(base)
        out[f"{name}: IVF-PQ batch, nprobe 16"] = rate(lambda: pq.batch_query(queries, 10), len(queries))
    return out


def run(python: str, quick: bool, mask: str | None) -> dict:
    env = dict(os.environ)
    env.pop("VORN_TEST_MASK_CPU_FEATURES", None)
    if mask:
        env["VORN_TEST_MASK_CPU_FEATURES"] = mask
    args = [python, str(Path(__file__).resolve()), "--worker"] + (["--quick"] if quick else [])
    done = subprocess.run(args, env=env, capture_output=True, text=True, check=True, cwd="/")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="30k mixture rows and one round")
    ap.add_argument("--rounds", type=int, default=None, help="alternating rounds per side (default 3)")
    ap.add_argument("--baseline-python", default=os.environ.get("VORN_BASELINE_PYTHON"),
                    help="interpreter whose vorn is the previous release")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.quick)))
        return
    rounds = args.rounds or (1 if args.quick else 3)
    baseline = args.baseline_python if args.baseline_python and Path(args.baseline_python).exists() else None
    print(f"BLAS: {blas_info()}; OpenBLAS environment: {env_note()}")
    if not docstrings(n_queries=1) or not mnist():
        print("[note] part of ../shared/data is absent: those data sets are skipped")
    fast, portable, old = [], [], []
    for _ in range(rounds):
        fast.append(run(sys.executable, args.quick, None))
        portable.append(run(sys.executable, args.quick, MASK))
        if baseline:
            old.append(run(baseline, args.quick, None))
    print(f"kernels: {fast[0]['isa']} and, with {MASK} masked, {portable[0]['isa']}; "
          f"median of {rounds} alternating round(s); rates in queries per second")
    cols = f"{'':44s} {fast[0]['isa']:>10s} {portable[0]['isa']:>10s} {'ratio':>7s}"
    if baseline:
        cols += f" {'previous':>10s} {'this/prev':>9s}"
    print(cols)
    for key in fast[0]:
        if key == "isa":
            continue
        f = statistics.median(r[key] for r in fast)
        p = statistics.median(r[key] for r in portable)
        line = f"{key:44s} {f:10,.0f} {p:10,.0f} {p / f:7.2f}"
        if baseline and key in old[0]:
            o = statistics.median(r[key] for r in old)
            line += f" {o:10,.0f} {f / o:9.2f}"
        print(line)
    print("ratio: portable / AVX2 rate (1 = as fast); this/prev: this build's AVX2 rate / the previous release's")


if __name__ == "__main__":
    main()
