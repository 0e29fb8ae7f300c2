"""vorn_ray.ShardedIndex on a local Ray instance against one in-process index.

For each data set: batch-query throughput of 1,000-query batches (k = 10)
through 2 shards and through one in-process index over the same rows (the
bound), the per-batch overhead of the fan-out and merge (a batch over a
nearly empty sharded index), and add throughput through add() and through
add_dataset() from a Ray Dataset. Answers are checked equal to the single
index's. Ratios are measured in one process, so they hold on a noisy machine.
"""
from __future__ import annotations

import argparse
import copy
import time

import numpy as np
import ray

import vorn
from datasets import batch_qps, clustered, mnist

SHARDS = 2


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def template_for(kind, base):
    dim = base.shape[1]
    if kind == "Flat":
        return vorn.FlatIndex(dim)
    ivf = vorn.IVFIndex(dim, 256, nprobe=16)
    if kind == "IVF-PQ + refine":
        ivf.enable_pq(16)
    sample = base[np.random.default_rng(0).choice(len(base), min(len(base), 20_000), replace=False)]
    ivf.train(sample, max_iters=10, seed=1)
    return vorn.RefineIndex(ivf, k_factor=10) if kind == "IVF-PQ + refine" else ivf


def run(name, base, queries, k, options):
    from vorn_ray import ShardedIndex

    n, dim = base.shape
    print(f"\n[{name}] base {n} x {dim}, batches of {len(queries)} queries, k = {k}, {SHARDS} shards")
    for kind in ("Flat", "IVF-PQ + refine"):
        template = template_for(kind, base)
        one = copy.deepcopy(template)
        t_one_add, _ = timed(lambda: one.add(base))
        one_qps, want = batch_qps(one, queries, k, repeat=3)

        sharded = ShardedIndex(template, SHARDS, actor_options=options)
        t_add, _ = timed(lambda: sharded.add(base))
        sharded.batch_query(queries[:10], k)  # warm-up
        qps, got = batch_qps(sharded, queries, k, repeat=3)
        assert np.array_equal(got, want), "sharded answers differ from one index"
        sharded.close()

        # Fan-out + merge cost: the same batch over a nearly empty sharded index.
        tiny = ShardedIndex(template, SHARDS, actor_options=options)
        tiny.add(base[:100])
        tiny.batch_query(queries[:10], k)
        overhead = min(timed(lambda: tiny.batch_query(queries, k))[0] for _ in range(3))
        tiny.close()

        by_ds = ShardedIndex(template, SHARDS, actor_options=options)
        ds = ray.data.from_numpy(base).materialize()  # the dataset itself, read before the clock starts
        t_ds, added = timed(lambda: by_ds.add_dataset(ds))
        assert added == n and by_ds.size() == n
        by_ds.close()

        print(f"  {kind}:")
        print(f"    batch_query: {qps:10,.0f} QPS sharded vs {one_qps:10,.0f} QPS one index "
              f"(ratio {qps / one_qps:.2f}x); answers identical")
        print(f"    per-batch overhead (fan-out + merge, {len(queries)} queries): {overhead * 1e3:.1f} ms "
              f"= {overhead / (len(queries) / qps) * 100:.0f}% of a sharded batch")
        print(f"    add():         {n / t_add:10,.0f} vectors/s sharded vs {n / t_one_add:10,.0f} one index "
              f"(ratio {t_one_add / t_add:.2f}x)")
        print(f"    add_dataset(): {n / t_ds:10,.0f} vectors/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    # Each shard gets one of the two cores (vorn then runs one thread per
    # shard), minus a little left over for Ray Data's own tasks.
    options = {"num_cpus": 0.5}
    try:
        base, queries = clustered(args.n, args.dim, args.queries, seed=3)
        run("synthetic clustered", base, queries, args.k, options)
        real = mnist()
        if real is not None:
            run("MNIST", real[0], real[1], args.k, options)
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
