"""Merging the shards' query answers."""
from __future__ import annotations

import numpy as np

_INT64_MAX = np.iinfo(np.int64).max


def merge(parts, k):
    """The k best of each row over the shards' (ids, distances) arrays, by
    (distance, id), padding (-1 / inf) last."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    pad = ids < 0
    order = np.lexsort((np.where(pad, _INT64_MAX, ids), dists, pad), axis=1)[:, :k]
    return (np.ascontiguousarray(np.take_along_axis(ids, order, axis=1)),
            np.ascontiguousarray(np.take_along_axis(dists, order, axis=1)))
