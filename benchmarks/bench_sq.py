"""Scalar quantization (IVFIndex.enable_sq) against IVF-Flat and IVF-PQ.

On a synthetic Gaussian mixture (default 200,000 x 128, queries from the same
mixture) and on MNIST when present: recall@10 and QPS, batch (batch_query)
and single (query, one call per query), against nprobe for IVF-Flat, IVF-SQ8,
IVF-FP16 and IVF-PQ (M = dim / 8 when it divides, K = 256, precomputed ADC),
and the bytes each stores per vector (codes or floats, plus the 4-byte slot
of its list entry). Truth is the exact FlatIndex answer.
Usage: python benchmarks/bench_sq.py [--quick] [--n 200000] [--dim 128] [--nlist 1024] [--threads N]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import vorn
from datasets import batch_qps, clustered, env_note, mnist, recall_at_k

K = 10
NPROBES = (1, 4, 8, 16, 32, 64)


def single_qps(index, queries: np.ndarray, k: int) -> float:
    t0 = time.perf_counter()
    for q in queries:
        index.query(q, k)
    return len(queries) / (time.perf_counter() - t0)


def pq_subspaces(dim: int) -> int:
    for m in (dim // 8, 16, 8, 4, 2, 1):
        if m > 0 and dim % m == 0:
            return m
    return 1


def build(kind: str, base: np.ndarray, nlist: int) -> tuple[vorn.IVFIndex, int, float]:
    n, dim = base.shape
    index = vorn.IVFIndex(dim, nlist, 1)
    per_vector = 4 * dim
    if kind == "IVF-SQ8":
        index.enable_sq("sq8")
        per_vector = dim
    elif kind == "IVF-FP16":
        index.enable_sq("fp16")
        per_vector = 2 * dim
    elif kind == "IVF-PQ":
        m = pq_subspaces(dim)
        index.enable_pq(m, 256)
        per_vector = m
    t0 = time.perf_counter()
    index.train(base, seed=1)
    index.add(base)
    return index, per_vector + 4, time.perf_counter() - t0


def sweep(name: str, base: np.ndarray, queries: np.ndarray, nlist: int, single_queries: int) -> None:
    n, dim = base.shape
    print(f"\n[{name}] base {n} x {dim}, {len(queries)} queries ({single_queries} for single), nlist {nlist}, k {K}")
    flat = vorn.FlatIndex(dim)
    flat.add(base)
    _, truth = batch_qps(flat, queries, K)
    print(f"  {'index':9s} {'bytes/vec':>9s} {'nprobe':>6s} {'recall@10':>9s} {'vs flat':>7s} "
          f"{'batch QPS':>10s} {'vs flat':>7s} {'single QPS':>10s} {'vs flat':>7s}")
    reference: dict[int, tuple[float, float, float]] = {}
    for kind in ("IVF-Flat", "IVF-SQ8", "IVF-FP16", "IVF-PQ"):
        index, per_vector, built = build(kind, base, nlist)
        for nprobe in NPROBES:
            if nprobe > nlist:
                continue
            index.nprobe = nprobe
            bq, found = batch_qps(index, queries, K, repeat=3)
            sq = max(single_qps(index, queries[:single_queries], K) for _ in range(2))
            r = recall_at_k(found, truth)
            if kind == "IVF-Flat":
                reference[nprobe] = (r, bq, sq)
            fr, fb, fs = reference[nprobe]
            print(f"  {kind:9s} {per_vector:9d} {nprobe:6d} {r:9.3f} {r / fr:7.3f} "
                  f"{bq:10,.0f} {bq / fb:6.2f}x {sq:10,.0f} {sq / fs:6.2f}x")
        print(f"  ({kind} train + add {built:.1f} s)")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="20,000 x 128 mixture, 500 queries, nlist 256")
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--nlist", type=int, default=1024)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=0, help="vorn.set_num_threads (0: every core)")
    args = ap.parse_args()
    if args.quick:
        args.n, args.nlist, args.queries = 20_000, 256, 500
    vorn.set_num_threads(args.threads)
    print(f"vorn {vorn.__version__}, {vorn.num_threads()} threads; env: {env_note()}")

    base, queries = clustered(args.n, args.dim, args.queries, seed=0)
    sweep("mixture", base, queries, args.nlist, min(500, args.queries))
    real = mnist()
    if real is not None:
        mbase, mqueries = real
        sweep("MNIST", mbase, mqueries, 100, min(300, len(mqueries)))


if __name__ == "__main__":
    main()
