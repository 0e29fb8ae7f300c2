"""vorn_ray: a vorn index split over Ray actors that answers as one index.

    import ray, vorn
    from vorn_ray import ShardedIndex

    ray.init()
    template = vorn.IVFIndex(128, 1024, nprobe=16)
    template.enable_pq(16)
    template.train(sample)                 # once, on the driver
    index = ShardedIndex(template, num_shards=8)
    index.add(vectors)                     # ids 0 .. n-1, routed by id % 8
    ids, dists = index.batch_query(queries, 10)
    index.save("/shared/fs/index")         # one file per shard + manifest.json

Installed with the extra ``vorn[ray]``; ``import vorn`` never imports Ray.
"""
from ._sharded import MANIFEST_NAME, ShardedIndex, ShardUnavailableError
from ._view import ShardedFilteredView

__all__ = ["ShardedIndex", "ShardedFilteredView", "ShardUnavailableError", "MANIFEST_NAME"]
