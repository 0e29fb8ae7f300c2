"""ShardedFilteredView: a filtered view of a ShardedIndex."""
from __future__ import annotations

import uuid

import numpy as np
import ray


class ShardedFilteredView:
    """A filtered view of a ShardedIndex (see ShardedIndex.filtered)."""

    def __init__(self, index, name, per_row, arrays):
        self._index = index
        self._name = name
        self._per_row = per_row
        self._rows = len(arrays)
        self._token = uuid.uuid4().hex
        # Each shard's own (global) ids, put in the object store once.
        n = index.num_shards
        self._parts = []
        for s in range(n):
            mine = [a[(a >= 0) & (a % n == s)] for a in arrays]
            self._parts.append(ray.put(mine if per_row else mine[0]))

    @property
    def index(self):
        """The ShardedIndex this view searches."""
        return self._index

    @property
    def deny(self):
        return self._name == "deny"

    def _check_rows(self, n):
        if self._per_row and self._rows != n:
            raise ValueError(f"{self._name} holds {self._rows} arrays of ids (one per query row) but the query has "
                             f"{n} {'row' if n == 1 else 'rows'}")

    def _fan_out(self, method, q_ref, k):
        index = self._index
        return index._gather({s: getattr(h, method).remote(self._token, self.deny, self._parts[s], q_ref, k)
                              for s, h in enumerate(index._shards)})

    def batch_query(self, query, k):
        """k-NN of each row among the permitted ids: (ids, distances) of shape
        (n, k), padded with -1 / inf, exactly as one index's view would answer."""
        index = self._index
        q = index._queries(query, 2)
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
            raise TypeError("k must be an integer >= 0")
        k = int(k)
        n = len(q)
        self._check_rows(n)
        if n == 0 or k == 0:
            return np.full((n, k), -1, dtype=np.int64), np.full((n, k), np.inf, dtype=np.float32)
        # As ShardedIndex.batch_query, with the bases' candidates filtered;
        # the re-ranking then sees permitted candidates only.
        return index._search(ray.put(q), n, k,
                             lambda method, q_ref, kk: self._fan_out("filtered_" + method, q_ref, kk))

    def query(self, query, k):
        """k-NN of one (dim,) vector among the permitted ids: (ids, distances),
        at most k long."""
        q = self._index._queries(query, 1)
        ids, dists = self.batch_query(q[None, :], k)
        keep = ids[0] >= 0
        return ids[0][keep], dists[0][keep]

