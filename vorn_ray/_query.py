"""Query checks and the merge of the shards' answers, shared by ShardedIndex
and its filtered views.

A batch query fans out to every shard as one object-store reference; each
shard answers in global ids, (n, k) arrays padded with -1 / inf as vorn pads
them. The driver merges the shards' rows by (distance, id), which is what
one index over all rows returns up to the order of exact distance ties. A
RefineIndex is queried in two phases: merge the bases' candidates, then
split the global best among their owning shards (split_candidates) for
exact re-ranking, and merge again.

Functions of their arguments only, with no state: any thread may call them
(queries run in parallel with each other).
"""
from __future__ import annotations

import numpy as np

_INT64_MAX = np.iinfo(np.int64).max


def queries(query, ndim, dim):
    """query as a C-contiguous float32 array of ndim dimensions (1: one
    vector, 2: a batch) whose rows have dim values, refused as vorn refuses it."""
    q = np.asarray(query, dtype=np.float32)
    if q.ndim != ndim:
        raise TypeError(f"query must be a {ndim}-D array")
    if q.shape[-1] != dim:
        raise ValueError("query dimension does not match index dimension")
    return np.ascontiguousarray(q)


def check_k(k):
    """k as an int, refused unless it is an integer >= 0."""
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
        raise TypeError("k must be an integer >= 0")
    return int(k)


def padding(n, k):
    """The answers of n rows with nothing found: (-1 ids, inf distances)."""
    return np.full((n, k), -1, dtype=np.int64), np.full((n, k), np.inf, dtype=np.float32)


def first_row(answers):
    """One query's (ids, distances) from a batch of one: the found ones,
    without padding."""
    ids, dists = answers
    keep = ids[0] >= 0
    return ids[0][keep], dists[0][keep]


def merge(parts, k):
    """The k best of each row over the shards' (ids, distances) arrays, by
    (distance, id), padding (-1 / inf) last."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    pad = ids < 0
    order = np.lexsort((np.where(pad, _INT64_MAX, ids), dists, pad), axis=1)[:, :k]
    return (np.ascontiguousarray(np.take_along_axis(ids, order, axis=1)),
            np.ascontiguousarray(np.take_along_axis(dists, order, axis=1)))


def split_candidates(cand_ids, num_shards):
    """{shard: its candidates}: cand_ids (n, m, global ids, -1 padding) with
    every other shard's ids replaced by -1, for the shards that own any."""
    owner = np.where(cand_ids >= 0, cand_ids % num_shards, -1)
    return {s: np.where(owner == s, cand_ids, -1) for s in range(num_shards) if np.any(owner == s)}
