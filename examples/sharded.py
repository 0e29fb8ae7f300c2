"""vorn on Ray: an IVF-PQ + exact re-ranking index split over 2 shard actors.

Trains once on the driver, shards the template, adds vectors directly and
from a Ray Dataset, checks the answers against one in-process index, saves,
kills a shard, recovers it from the save, and loads the whole index back.
Run: python examples/sharded.py   (needs the extra: pip install "vorn[ray]")
"""

from __future__ import annotations

import copy
import tempfile

import numpy as np
import ray

import vorn
from vorn_ray import ShardedIndex, ShardUnavailableError

DIM, N, NQ, K = 64, 20_000, 200, 10


def main() -> None:
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    rng = np.random.default_rng(0)
    data = rng.standard_normal((N, DIM), dtype=np.float32)
    queries = rng.standard_normal((NQ, DIM), dtype=np.float32)

    # Train once, on a sample, on the driver; every shard gets a copy.
    ivf = vorn.IVFIndex(DIM, 128, nprobe=16)
    ivf.enable_pq(16)
    ivf.train(data[:5_000], seed=1)
    template = vorn.RefineIndex(ivf, k_factor=10)

    # Fractional CPUs: both shards and Ray Data's tasks fit on 2 cores.
    index = ShardedIndex(template, num_shards=2, actor_options={"num_cpus": 0.5})
    index.add(data[: N // 2])                                      # ids 0 .. 9999
    index.add_dataset(ray.data.from_numpy(data[N // 2:]))          # ids 10000 .. 19999
    ids, dists = index.batch_query(queries, K)
    print(f"{index.size()} vectors on {index.num_shards} shards; first answer: {ids[0][:5]}")

    one = copy.deepcopy(template)                                  # the same template, one process
    one.add(data)
    same = np.array_equal(ids, one.batch_query(queries, K)[0])
    print(f"answers equal to one index: {same}")

    with tempfile.TemporaryDirectory() as tmp:
        index.save(tmp)                                            # shard files + manifest.json
        ray.kill(index.shards[1])
        try:
            index.batch_query(queries, K)
        except ShardUnavailableError as e:
            print(f"after killing a shard: {e}")
        print(f"recovered shards: {index.recover()}")
        print(f"answers after recovery equal: {np.array_equal(index.batch_query(queries, K)[0], ids)}")
        index.close()

        loaded = ShardedIndex.load(tmp, actor_options={"num_cpus": 0.5})
        print(f"loaded back: {loaded.size()} vectors, answers equal: "
              f"{np.array_equal(loaded.batch_query(queries, K)[0], ids)}")
        loaded.close()
    ray.shutdown()


if __name__ == "__main__":
    main()
