"""The graph index (HNSWIndex) against hnswlib and against vorn's own IVF-Flat.

On the 200,000 x 128 Gaussian mixture (datasets.clustered, 1,000 queries from
the same mixture) and on MNIST (9,000 x 784 base, 1,000 queries) when present:

- build: rows per second of one add of the whole base (M 16, ef_construction
  200, 2 threads for both libraries), and memory: the growth of the process's
  resident set over the build (both libraries), plus vorn's file size
  (len(index.serialize()));
- for ef_search in EFS: recall@10 against exact NumPy neighbours, single-query
  latency p50 / p99 (microseconds, one query per call, one thread), and batch
  QPS (all queries in one call, 2 threads);
- vorn IVF-Flat (nlist 1024 on the mixture, 100 on MNIST; nprobe 1 to 64) with
  the same measures, to show where the graph wins and loses against it.

vorn and hnswlib are measured side by side in this one process: single
queries alternate between the two, query by query, and batch runs alternate
REPEAT times, medians reported, so that load from other work on the machine
reaches both alike. hnswlib is optional (pip install hnswlib); without it the
peer is skipped with a message. Writes one figure (recall@10 against p50 and
against batch QPS) and prints the tables and ratios of the README.
Usage: python benchmarks/bench_graph.py [--n 200000] [--plot PATH] [--no-mnist]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import time
from pathlib import Path

import numpy as np

import vorn
from datasets import clustered, env_note, mnist, recall_at_k

K = 10
M = 16
EF_CONSTRUCTION = 200
THREADS = 2
EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256)
NPROBES = (1, 2, 4, 8, 16, 32, 64)
REPEAT = 3
TARGETS = (0.95, 0.99)

try:
    import hnswlib
except ImportError:
    hnswlib = None


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def exact_truth(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """Ids of the exact k nearest rows (squared L2) in float64, 100 queries at a time."""
    b = base.astype(np.float64)
    norms = np.einsum("ij,ij->i", b, b)
    out = []
    for lo in range(0, len(queries), 100):
        q = queries[lo:lo + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * (q @ b.T)
        part = np.argpartition(d, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d, part, axis=1), axis=1, kind="stable")
        out.append(np.take_along_axis(part, order, axis=1))
    return np.concatenate(out)


class Vorn:
    name = "vorn HNSW"

    def build(self, base):
        self.index = vorn.HNSWIndex(base.shape[1], M, EF_CONSTRUCTION)
        self.index.add(base)

    def set(self, ef):
        self.index.ef_search = ef

    def single(self, q):
        return self.index.query(q, K)

    def batch(self, queries):
        return self.index.batch_query(queries, K)[0]


class Peer:
    name = "hnswlib"

    def build(self, base):
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M, random_seed=0)
        self.index.add_items(base, np.arange(len(base)), num_threads=THREADS)
        assert self.index.get_current_count() == len(base)

    def set(self, ef):
        self.index.set_ef(ef)

    def single(self, q):
        return self.index.knn_query(q[None, :], k=K, num_threads=1)

    def batch(self, queries):
        return self.index.knn_query(queries, k=K, num_threads=THREADS)[0].astype(np.int64)


class IvfFlat:
    name = "vorn IVF-Flat"

    def __init__(self, nlist):
        self.nlist = nlist

    def build(self, base):
        self.index = vorn.IVFIndex(base.shape[1], self.nlist, 1)
        self.index.train(base, seed=1)
        self.index.add(base)

    def set(self, nprobe):
        self.index.nprobe = nprobe

    def single(self, q):
        return self.index.query(q, K)

    def batch(self, queries):
        return self.index.batch_query(queries, K)[0]


def build(lib, base) -> dict:
    gc.collect()
    before = rss_bytes()
    t0 = time.perf_counter()
    lib.build(base)
    seconds = time.perf_counter() - t0
    gc.collect()
    return {"rate": len(base) / seconds, "seconds": seconds, "rss": rss_bytes() - before}


def sweep(libs, settings, queries, truth) -> dict:
    """{lib name: [(setting, recall, p50 us, p99 us, batch QPS)]}: each setting
    applied to every lib, then single queries alternating lib by lib and query
    by query, then REPEAT alternating batch runs."""
    rows = {lib.name: [] for lib in libs}
    for setting in settings:
        for lib in libs:
            lib.set(setting)
            lib.single(queries[0])  # warm
        times = {lib.name: [] for lib in libs}
        for q in queries:
            for lib in libs:
                t0 = time.perf_counter_ns()
                lib.single(q)
                times[lib.name].append((time.perf_counter_ns() - t0) / 1e3)
        qps = {lib.name: [] for lib in libs}
        found = {}
        for _ in range(REPEAT):
            for lib in libs:
                t0 = time.perf_counter()
                found[lib.name] = lib.batch(queries)
                qps[lib.name].append(len(queries) / (time.perf_counter() - t0))
        for lib in libs:
            t = np.array(times[lib.name])
            rows[lib.name].append((setting, recall_at_k(found[lib.name], truth), float(np.percentile(t, 50)),
                                   float(np.percentile(t, 99)), statistics.median(qps[lib.name])))
    return rows


def print_rows(label, name, rows):
    print(f"  {name:14s} {label:>9s} {'recall@10':>9s} {'p50 us':>8s} {'p99 us':>8s} {'batch QPS':>10s}")
    for setting, rec, p50, p99, qps in rows:
        print(f"  {'':14s} {setting:9d} {rec:9.4f} {p50:8.1f} {p99:8.1f} {qps:10,.0f}")


def at_target(rows, target):
    """The row of the smallest setting whose recall reaches target, or None."""
    return next((r for r in rows if r[1] >= target), None)


def run(name, base, queries, nlist) -> dict:
    n, dim = base.shape
    print(f"\n[{name}] base {n} x {dim}, {len(queries)} queries, k {K}, M {M}, ef_construction {EF_CONSTRUCTION}, "
          f"{THREADS} threads")
    libs = [Vorn()] + ([Peer()] if hnswlib is not None else [])
    builds = {}
    for lib in libs:
        builds[lib.name] = build(lib, base)
        b = builds[lib.name]
        print(f"  {lib.name:14s} build {b['seconds']:7.1f} s  {b['rate']:9,.0f} rows/s  "
              f"resident set +{b['rss'] / 2**20:7.1f} MiB")
    file_bytes = len(libs[0].index.serialize())
    print(f"  vorn HNSW file (serialize): {file_bytes / 2**20:.1f} MiB "
          f"(rows alone {n * dim * 4 / 2**20:.1f} MiB)")
    truth = exact_truth(base, queries, K)
    graph_rows = sweep(libs, EFS, queries, truth)
    for lib in libs:
        print_rows("ef", lib.name, graph_rows[lib.name])

    ivf = IvfFlat(nlist)
    t0 = time.perf_counter()
    ivf.build(base)
    print(f"  vorn IVF-Flat nlist {nlist}: train + add {time.perf_counter() - t0:.1f} s")
    ivf_rows = sweep([ivf], [p for p in NPROBES if p <= nlist], queries, truth)[ivf.name]
    print_rows("nprobe", ivf.name, ivf_rows)

    if hnswlib is not None:
        v, p = builds["vorn HNSW"], builds["hnswlib"]
        print(f"  ratios vorn / hnswlib: build rate {v['rate'] / p['rate']:.2f}x (goal >= 1.0), "
              f"resident set {v['rss'] / max(p['rss'], 1):.2f}x (goal <= 1.0)")
        for target in TARGETS:
            a, b = at_target(graph_rows["vorn HNSW"], target), at_target(graph_rows["hnswlib"], target)
            if a is None or b is None:
                print(f"  recall {target}: not reached by {'vorn' if a is None else 'hnswlib'} within ef {EFS[-1]}")
                continue
            print(f"  recall {target}: vorn ef {a[0]} / hnswlib ef {b[0]}: p50 {a[2]:.1f} / {b[2]:.1f} us = "
                  f"{a[2] / b[2]:.2f}x (goal <= 1.0); batch QPS {a[4]:,.0f} / {b[4]:,.0f} = {a[4] / b[4]:.2f}x "
                  f"(goal >= 1.0)")
    for target in TARGETS:
        a, c = at_target(graph_rows["vorn HNSW"], target), at_target(ivf_rows, target)
        if a is not None and c is not None:
            print(f"  recall {target}: HNSW ef {a[0]} vs IVF-Flat nprobe {c[0]}: p50 {a[2]:.1f} / {c[2]:.1f} us, "
                  f"batch QPS {a[4]:,.0f} / {c[4]:,.0f}")
    return {"graph": graph_rows, "ivf": ivf_rows}


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"vorn HNSW": ("C0", "o"), "hnswlib": ("C1", "s"), "vorn IVF-Flat": ("C2", "^")}
    fig, axes = plt.subplots(len(results), 2, figsize=(11, 4.2 * len(results)), squeeze=False)
    for row, (name, res) in enumerate(results.items()):
        curves = dict(res["graph"])
        curves["vorn IVF-Flat"] = res["ivf"]
        for col, (x, label) in enumerate([(2, "single-query p50 (us, log)"), (4, "batch QPS (log)")]):
            ax = axes[row][col]
            for lib, rows in curves.items():
                color, marker = styles[lib]
                ax.plot([r[x] for r in rows], [r[1] for r in rows], marker=marker, color=color, label=lib)
            ax.set_xscale("log")
            ax.set_xlabel(label)
            ax.set_ylabel("recall@10")
            ax.set_title(name)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(loc="lower right" if col == 0 else "lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nplot written to {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--no-mnist", action="store_true")
    parser.add_argument("--plot", type=Path,
                        default=Path(__file__).resolve().parent / "results" / "graph_recall_latency.png")
    args = parser.parse_args()
    vorn.set_num_threads(THREADS)
    print(f"vorn {vorn.__version__}, {vorn.num_threads()} threads; environment: {env_note()}")
    if hnswlib is None:
        print("[skip] hnswlib is not importable (pip install hnswlib): the peer is skipped")
    results = {}
    base, queries = clustered(args.n, 128, args.queries, seed=0)
    results[f"mixture {args.n} x 128"] = run("mixture", base, queries, nlist=1024)
    del base, queries
    if not args.no_mnist:
        data = mnist(9000)
        if data is not None:
            base, queries = data
            results["MNIST 9000 x 784"] = run("MNIST", base, queries[:args.queries], nlist=100)
    plot(results, args.plot)


if __name__ == "__main__":
    main()
