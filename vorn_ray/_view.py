"""ShardedFilteredView: the filtered view of a ShardedIndex that
ShardedIndex.filtered makes.

The view's ids are parsed by vorn itself (vorn._filter_ids), so they are
refused with the messages of vorn's Index.filtered. Each shard's own ids go
to the object store once per view; a shard builds its vorn view of them on
first use and keeps it under the view's token. Queries run as
ShardedIndex.batch_query runs them (any number at once), through the shards'
filtered query methods.
"""
from __future__ import annotations

import uuid

import ray

import vorn

from ._query import first_row, queries


class ShardedFilteredView:
    """A filtered view of a ShardedIndex (see ShardedIndex.filtered)."""

    def __init__(self, index, deny, per_row, arrays):
        """index: the ShardedIndex; deny, per_row, arrays: its filter as
        vorn._filter_ids parsed it."""
        self._index = index
        self._deny = deny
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
        return self._deny

    def _check_rows(self, n):
        vorn._check_filter_rows(self._deny, self._per_row, self._rows, n)

    def _fan_out(self, method, q_ref, k):
        index = self._index
        return index._gather({s: getattr(h, "filtered_" + method).remote(self._token, self._deny, self._parts[s],
                                                                         q_ref, k)
                              for s, h in enumerate(index._shards)})

    def batch_query(self, query, k):
        """k-NN of each row among the permitted ids: (ids, distances) of shape
        (n, k), padded with -1 / inf, exactly as one index's view would answer."""
        # As ShardedIndex.batch_query, with the bases' candidates filtered;
        # the re-ranking then sees permitted candidates only.
        return self._index._batch_query(query, k, self._fan_out, self._check_rows)

    def query(self, query, k):
        """k-NN of one (dim,) vector among the permitted ids: (ids, distances),
        at most k long."""
        return first_row(self.batch_query(queries(query, 1, self._index.dim())[None, :], k))
