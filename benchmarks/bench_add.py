"""Adding rows one call at a time: the cost per row must stay flat as the index
grows (storage and id maps grow geometrically, so n single adds cost O(n)).

Part 1, from empty: n single-row `add` calls at n = 20k, 40k, 80k, 160k;
printed are microseconds per row and the ratio to the per-row cost at 20k
measured in the same process (flat growth: ratios near 1; quadratic growth:
ratios near n / 20k). The bound is one `add` of all n rows in one call, also
per row.

* IVF-Flat, nlist 100, distinct random rows.
* IVF-Flat, nlist 100, the same row every time (one list takes everything).
* FlatIndex with custom ids.
* MNIST rows into IVF-Flat (nlist 100), when the data set is present.

Part 2, onto a filled index: an index of n rows (added in one call, so its
storage is exactly full) takes n / 4 more single-row adds, n = 20k, 80k, 320k,
1.28M. Printed: the mean cost per add (every reallocation these adds cause
included: one doubling of each container, spread over n / 4 adds), its ratio to
the first size, and the median add. Geometric growth keeps the mean flat; a
container grown to the exact size needed copies all n rows on every add
(a ratio near n / 20k).

* FlatIndex, plain, with custom ids, and compacted (1% of the rows removed
  first: compaction leaves storage at its exact size).
* IVF-Flat and IVF-PQ (nlist 100; M = 4), RefineIndex over IVF-PQ.

Usage: python benchmarks/bench_add.py [--sizes 20000,40000,80000,160000]
       [--filled 20000,80000,320000,1280000] [--dim 16]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import vorn
from datasets import env_note, gaussian, mnist


def ivf_flat(train: np.ndarray):
    def make():
        index = vorn.IVFIndex(train.shape[1], 100)
        index.train(train, max_iters=5, seed=1)
        return index
    return make


def single_adds(make, rows: np.ndarray, custom_ids: bool) -> float:
    index = make()
    t0 = time.perf_counter()
    if custom_ids:
        for i in range(rows.shape[0]):
            index.add(rows[i:i + 1], ids=[i])
    else:
        for i in range(rows.shape[0]):
            index.add(rows[i:i + 1])
    return time.perf_counter() - t0


def one_call(make, rows: np.ndarray, custom_ids: bool) -> float:
    index = make()
    t0 = time.perf_counter()
    index.add(rows, ids=np.arange(rows.shape[0]) if custom_ids else None)
    return time.perf_counter() - t0


def run(name: str, make, source: np.ndarray, sizes: list[int], custom_ids: bool = False) -> None:
    print(f"\n{name}")
    print(f"{'rows':>8} {'us/row single':>14} {'vs first size':>14} {'us/row one call':>16}")
    first = None
    for n in sizes:
        rows = np.ascontiguousarray(source[np.arange(n) % source.shape[0]])
        per_row = single_adds(make, rows, custom_ids) / n * 1e6
        bound = one_call(make, rows, custom_ids) / n * 1e6
        first = first or per_row
        print(f"{n:>8} {per_row:>14.2f} {per_row / first:>13.2f}x {bound:>16.2f}")


def onto_filled(name: str, make, rows: np.ndarray, sizes: list[int], custom_ids: bool = False,
                compacted: bool = False) -> None:
    print(f"\n{name}")
    print(f"{'rows':>9} {'single adds':>12} {'us/add mean':>12} {'vs first size':>14} {'us/add median':>14}")
    first = None
    row = rows[:1]
    for n in sizes:
        index = make()
        index.add(rows[:n], ids=np.arange(n) if custom_ids else None)
        if compacted:
            index.remove(np.arange(0, n, 100))
            index.compact()
        k = n // 4
        times = np.empty(k)
        clock = time.perf_counter
        if custom_ids:
            for i in range(k):
                t0 = clock()
                index.add(row, ids=[n + i])
                times[i] = clock() - t0
        else:
            for i in range(k):
                t0 = clock()
                index.add(row)
                times[i] = clock() - t0
        mean = times.mean() * 1e6
        first = first or mean
        print(f"{n:>9} {k:>12} {mean:>12.2f} {mean / first:>13.2f}x {np.median(times) * 1e6:>14.2f}")
        del index


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="20000,40000,80000,160000")
    parser.add_argument("--filled", default="20000,80000,320000,1280000")
    parser.add_argument("--dim", type=int, default=16)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    filled = [int(s) for s in args.filled.split(",")]
    print(f"vorn {vorn.__version__}, {vorn.num_threads()} threads; env: {env_note()}")

    dim = args.dim
    rows = gaussian(max(sizes), dim, seed=1)
    train = gaussian(5000, dim, seed=2)
    run("IVF-Flat (nlist 100), distinct rows", ivf_flat(train), rows, sizes)
    run("IVF-Flat (nlist 100), the same row every time", ivf_flat(train), rows[:1], sizes)
    run("FlatIndex, custom ids", lambda: vorn.FlatIndex(dim, custom_ids=True), rows, sizes, custom_ids=True)

    real = mnist()
    if real is not None:
        base, _ = real
        run("MNIST into IVF-Flat (nlist 100)", ivf_flat(base), base, [s for s in sizes if s <= 40000] or sizes[:1])

    big = gaussian(max(filled), dim, seed=3)

    def ivf_pq():
        index = vorn.IVFIndex(dim, 100)
        index.enable_pq(4)
        index.train(train, max_iters=5, seed=1)
        return index

    print("\nSingle adds onto a filled index")
    onto_filled("FlatIndex", lambda: vorn.FlatIndex(dim), big, filled)
    onto_filled("FlatIndex, custom ids", lambda: vorn.FlatIndex(dim, custom_ids=True), big, filled, custom_ids=True)
    onto_filled("FlatIndex, compacted", lambda: vorn.FlatIndex(dim), big, filled, compacted=True)
    onto_filled("IVF-Flat (nlist 100)", ivf_flat(train), big, filled)
    onto_filled("IVF-PQ (nlist 100, M = 4)", ivf_pq, big, filled)
    onto_filled("RefineIndex over IVF-PQ", lambda: vorn.RefineIndex(ivf_pq()), big, filled)


if __name__ == "__main__":
    main()
