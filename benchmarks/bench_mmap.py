"""Serving an index from a memory-mapped file: vorn.load(path) against
vorn.load(path, mmap=True).

For a Flat and an IVF-Flat index of about 1 GB (and on MNIST when present)
prints, per way of loading:
  - cold-start load time and the resident memory it adds (VmRSS from
    /proc/self/status), each measured in a fresh subprocess after the file's
    pages were dropped from the page cache (posix_fadvise DONTNEED);
  - warm throughput of single queries and of batches (steady state, best of
    three rounds alternating between the two), and the ratio mapped / loaded
    (the goal is within 5%).
Usage: python benchmarks/bench_mmap.py [--quick] [--gb 1.0] [--dim 128] [--dir DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import vorn
from datasets import gaussian, mnist, timed

CHILD = r"""
import json, os, sys, time
import vorn

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

before = rss()
t0 = time.perf_counter()
index = vorn.load(sys.argv[1], mmap=sys.argv[2] == "1")
seconds = time.perf_counter() - t0
print(json.dumps({"seconds": seconds, "rss": rss() - before, "size": index.size()}))
"""


def drop_cached_pages(path: Path) -> None:
    """Evicts the file's clean pages from the page cache, so the next load
    reads it from the device (only this file; nothing else is touched)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def cold_load(path: Path, mmap: bool) -> dict:
    drop_cached_pages(path)
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), "1" if mmap else "0"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def steady(fn) -> float:
    """Seconds of one call of fn after a quarter second of calls to it (the
    2-core VM runs the first calls after any pause up to 1.5x slower)."""
    end = time.perf_counter() + 0.25
    while time.perf_counter() < end:
        fn()
    return timed(fn)


def qps_pair(loaded, mapped, queries: np.ndarray, k: int, singles: int) -> list[tuple[float, float]]:
    """Warm single-query and batch throughput (queries/s) of both indexes,
    best of three rounds that alternate between them, so drift of the machine
    hits both alike."""
    best = {}
    for _ in range(3):
        for name, index in (("loaded", loaded), ("mapped", mapped)):
            t_single = steady(lambda: [index.query(q, k) for q in queries[:singles]])
            t_batch = steady(lambda: index.batch_query(queries, k))
            old = best.get(name, (float("inf"), float("inf")))
            best[name] = (min(old[0], t_single), min(old[1], t_batch))
    return [(singles / best[n][0], len(queries) / best[n][1]) for n in ("loaded", "mapped")]


def run(name: str, make, base: np.ndarray, queries: np.ndarray, k: int, singles: int, folder: Path) -> None:
    n, dim = base.shape
    path = folder / f"{name}.vorn"
    index = make(dim)
    if isinstance(index, vorn.IVFIndex):
        index.train(base[: min(n, 100_000)], max_iters=10, seed=1)
    index.add(base)
    index.save(path)
    del index
    size = path.stat().st_size
    print(f"\n[{name}] {n} x {dim}, file {size / 2**20:,.0f} MiB, {len(queries)} queries, k = {k}")
    for mmap in (False, True):
        c = cold_load(path, mmap)
        label = "mmap=True " if mmap else "load      "
        print(f"  {label} cold load {c['seconds'] * 1e3:10.1f} ms   RSS added {c['rss'] / 2**20:10.1f} MiB")
    loaded = vorn.load(path)
    mapped = vorn.load(path, mmap=True)
    for index in (loaded, mapped):  # the same settings on both
        if isinstance(index, vorn.IVFIndex):
            index.nprobe = 16
    (s_l, b_l), (s_m, b_m) = qps_pair(loaded, mapped, queries, k, singles)
    assert all(np.array_equal(a, b) for a, b in zip(loaded.batch_query(queries, k), mapped.batch_query(queries, k)))
    print(f"  single queries/s: load {s_l:10,.1f}   mmap {s_m:10,.1f}   mapped/loaded {s_m / s_l:.3f}")
    print(f"  batch  queries/s: load {b_l:10,.1f}   mmap {b_m:10,.1f}   mapped/loaded {b_m / b_l:.3f}")
    del loaded, mapped
    path.unlink()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="about 100 MB instead of 1 GB, fewer queries")
    ap.add_argument("--gb", type=float, default=1.0, help="size of the synthetic indexes")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--dir", type=Path, default=None, help="where the index files go (default: a temp dir)")
    args = ap.parse_args()
    gb = 0.1 if args.quick else args.gb
    n = int(gb * 2**30 / (4 * args.dim))
    nq, singles = (100, 20) if args.quick else (200, 20)
    print(f"vorn {vorn.__version__}, threads {vorn.num_threads()}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        folder = Path(tmp)
        base = gaussian(n, args.dim, seed=1)
        queries = gaussian(nq, args.dim, seed=2)
        flat = lambda d: vorn.FlatIndex(d)  # noqa: E731
        ivf = lambda d: vorn.IVFIndex(d, 1024, 16)  # noqa: E731
        run("flat", flat, base, queries, args.k, singles, folder)
        run("ivf_flat", ivf, base, queries, args.k, singles * 10, folder)
        del base, queries
        real = mnist()
        if real is not None:
            mb, mq = real
            run("mnist_flat", flat, mb, mq[:nq], args.k, singles * 5, folder)
            run("mnist_ivf_flat", lambda d: vorn.IVFIndex(d, 100, 8), mb, mq[:nq], args.k, singles * 10, folder)


if __name__ == "__main__":
    main()
